// Creating, opening, listing and deleting applications.
#include "application_ops.h"

#include "caller_text.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "handle_registry.h"
#include "kiv_log.h"
#include "name_lists.h"
#include "skf/skf_results.h"
#include "wiped_buffer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace {

using pemberx::CheckCallerText;
using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;

// The record's layout, by byte offset: name 0 to 31, admin PIN 32 to 47, admin tries 48 to 51,
// user PIN 52 to 67, user tries 68 to 71, create-file rights 72 to 75, and a fixed four-byte tail
// at 76 to 79.
constexpr std::size_t kAppRecordSize = 80;
// OpenByName reads OpenInfo from bytes 0 to 3 and AppID from bytes 8 and 9, so it refuses any
// answer shorter than these 10 bytes.
constexpr std::size_t kOpenAnswerSize = 10;

// The 80-byte application record, laid out in a buffer that is wiped when
// it goes (it carries the two initial PINs in the clear).
class ApplicationRecord {
 public:
  // Callers must have bounded the texts first (name at most 32 bytes, PINs at most 16), because
  // Text copies without a bound and a longer text would spill into the next field.
  ApplicationRecord(std::string_view name, std::string_view adminPin, std::uint32_t adminTries,
                    std::string_view userPin, std::uint32_t userTries,
                    std::uint32_t createFileRights)
      : bytes_(kAppRecordSize) {
    Text(0, name);
    Text(32, adminPin);
    U32LE(48, adminTries);
    Text(52, userPin);
    U32LE(68, userTries);
    U32LE(72, createFileRights);
    constexpr std::uint8_t kTail[] = {0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(kTail), std::end(kTail), &bytes_[76]);
  }
  // The span points into bytes_, so it is valid only while this record lives.
  std::span<const std::uint8_t, kAppRecordSize> View() const {
    return std::span<const std::uint8_t, kAppRecordSize>(bytes_.data(), kAppRecordSize);
  }

 private:
  // The buffer starts zero-filled, so texts are NUL-padded.
  void Text(std::size_t at, std::string_view text) {
    // A text that fills its whole field gets no NUL. For example, a 16-byte admin PIN fills bytes
    // 32 to 47 and ends right where the admin tries field starts.
    std::copy(text.begin(), text.end(), &bytes_[at]);
  }
  void U32LE(std::size_t at, std::uint32_t v) {
    // Writes the least significant byte first: byte i is v >> 8i, so 10 becomes 0A 00 00 00 and
    // 0x01020304 becomes 04 03 02 01.
    for (std::size_t i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  pemberx::WipedBuffer bytes_;
};

// Opens the named application on the card and fills the record from the
// answer: OpenInfo bytes 0 to 3, AppID bytes 8 and 9.
std::uint32_t OpenByName(KivDevice& device, std::string_view name, KivApplication& record) {
  // Zero-filled so that unused answer bytes are defined; answerLen receives how many bytes the
  // card actually gave.
  std::array<std::uint8_t, kOpenAnswerSize> answer{};
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw = pemberx::COS_OpenApplication(device.hCard, name, answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kOpenApplication, StatusTable::openApplication, sw);
  }
  // A short answer is refused before any field of the record is written.
  if (answerLen < kOpenAnswerSize) {
    KIV_LOG_ERROR("COS_OpenApplication. answer length", answerLen);
    return SAR_CARD_STATUS_ERR;
  }
  // pDev is what later operations on this application use to reach the device's card handle.
  record.pDev = &device;
  std::copy_n(answer.begin(), 4, record.OpenInfo);
  record.AppID[0] = answer[8];
  record.AppID[1] = answer[9];
  return SAR_OK;
}

}  // namespace

std::uint32_t Kiv_CreateApplication(KivDevice& device, const char* szAppName,
                                    const char* szAdminPin, std::uint32_t dwAdminPinRetryCount,
                                    const char* szUserPin, std::uint32_t dwUserPinRetryCount,
                                    std::uint32_t dwCreateFileRights,
                                    KivApplication** phApplication) {
  KIV_LOG_DEBUG("Kiv_CreateApplication begin.", 0);
  // All arguments are checked before anything is allocated or sent; the texts are checked in the
  // order name, admin PIN, user PIN, and the first refusal is returned.
  if (phApplication == nullptr) {
    KIV_LOG_ERROR("Kiv_CreateApplication. phApplication == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::string_view name, adminPin, userPin;
  if (std::uint32_t rv = CheckCallerText(szAppName, 1, pemberx::kMaxAppNameLen,
                                         "Kiv_CreateApplication. szAppName", name);
      rv != SAR_OK) {
    return rv;
  }
  if (std::uint32_t rv = CheckCallerText(szAdminPin, 1, pemberx::kMaxInitialPinLen,
                                         "Kiv_CreateApplication. szAdminPin", adminPin);
      rv != SAR_OK) {
    return rv;
  }
  if (std::uint32_t rv = CheckCallerText(szUserPin, 1, pemberx::kMaxInitialPinLen,
                                         "Kiv_CreateApplication. szUserPin", userPin);
      rv != SAR_OK) {
    return rv;
  }
  // Until release below, `record` holds the new handle, so every early return leaves
  // *phApplication untouched.
  pemberx::HandleOwner<KivApplication> record = pemberx::NewHandle<KivApplication>();
  if (!record) {
    KIV_LOG_ERROR("Kiv_CreateApplication->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  {
    // Scoping the record to this block ends its life, and so its wipe of the two PINs, as soon as
    // the create command has returned and before the open is sent.
    const ApplicationRecord appRecord(name, adminPin, dwAdminPinRetryCount, userPin,
                                      dwUserPinRetryCount, dwCreateFileRights);
    if (const std::uint32_t sw = pemberx::COS_CreateApplication(device.hCard, appRecord.View());
        sw != 0) {
      return CommandFailure(cmd::kCreateApplication, StatusTable::createApplication, sw);
    }
  }
  // The create command answers no identifier; the open does.
  if (std::uint32_t rv = OpenByName(device, name, *record); rv != SAR_OK) return rv;
  // This copy happens only after the open succeeds. If the open fails, the application created
  // above stays on the card and the open's error is returned.
  std::copy(name.begin(), name.end(), record->szAppName);
  *phApplication = record.release();
  KIV_LOG_DEBUG("Kiv_CreateApplication end.", 0);
  return SAR_OK;
}

// No handle is involved: only the name is checked, and the name is sent as it stands.
std::uint32_t Kiv_DeleteApplication(KivDevice& device, const char* szAppName) {
  KIV_LOG_DEBUG("Kiv_DeleteApplication begin.", 0);
  std::string_view name;
  if (std::uint32_t rv = CheckCallerText(szAppName, 1, pemberx::kMaxAppNameLen,
                                         "Kiv_DeleteApplication. szAppName", name);
      rv != SAR_OK) {
    return rv;
  }
  if (const std::uint32_t sw = pemberx::COS_DeleteApplication(device.hCard, name); sw != 0) {
    return CommandFailure(cmd::kDeleteApplication, StatusTable::deleteApplication, sw);
  }
  KIV_LOG_DEBUG("Kiv_DeleteApplication end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_OpenApplication(KivDevice& device, const char* szAppName,
                                  KivApplication** phApplication) {
  KIV_LOG_DEBUG("Kiv_OpenApplication begin.", 0);
  if (phApplication == nullptr) {
    KIV_LOG_ERROR("Kiv_OpenApplication. phApplication == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  std::string_view name;
  if (std::uint32_t rv = CheckCallerText(szAppName, 1, pemberx::kMaxAppNameLen,
                                         "Kiv_OpenApplication. szAppName", name);
      rv != SAR_OK) {
    return rv;
  }
  // The steps are the same as in Kiv_CreateApplication without the create command: on success the
  // record carries the card's OpenInfo and AppID.
  pemberx::HandleOwner<KivApplication> record = pemberx::NewHandle<KivApplication>();
  if (!record) {
    KIV_LOG_ERROR("Kiv_OpenApplication->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  if (std::uint32_t rv = OpenByName(device, name, *record); rv != SAR_OK) return rv;
  *phApplication = record.release();
  KIV_LOG_DEBUG("Kiv_OpenApplication end.", 0);
  return SAR_OK;
}

// Only pulSize is required. szAppName may be NULL, and ListNames handles that length-only case.
std::uint32_t Kiv_EnumApplication(KivDevice& device, char* szAppName, std::uint32_t* pulSize) {
  KIV_LOG_DEBUG("Kiv_EnumApplication begin.", 0);
  if (pulSize == nullptr) {
    KIV_LOG_ERROR("Kiv_EnumApplication. pulSize == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  const std::uint32_t rv = pemberx::ListNames(
      cmd::kEnumApplication, StatusTable::genRandom,
      [&](pemberx::Out out, std::uint32_t& outLen) {
        // ListNames provides the buffer; the card fills it with the names and sets outLen.
        return pemberx::COS_EnumApplication(device.hCard, out, outLen);
      },
      szAppName, pulSize, "Kiv_EnumApplication szAppName == NULL.");
  if (rv != SAR_OK) return rv;
  KIV_LOG_DEBUG("Kiv_EnumApplication end.", 0);
  return SAR_OK;
}
