// Listing, connecting, disconnecting and raw commands.
#include "device_ops.h"

#include "caller_buffer.h"
#include "cos/commands.h"
#include "handle_registry.h"
#include "kiv_log.h"
#include "kiv_mutex.h"
#include "skf/skf_results.h"
#include "cos/status_words.h"
#include "transport.h"
#include "wiped_buffer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// A connection that is closed unless it was handed on.
class ConnectionOwner {
 public:
  // Starts closed, so the destructor has nothing to close until Open succeeds.
  ConnectionOwner() = default;
  ConnectionOwner(const ConnectionOwner&) = delete;
  ConnectionOwner& operator=(const ConnectionOwner&) = delete;
  // Closes only a connection that was opened and never released. Every early return in
  // Kiv_ConnectDev between Open and Release therefore closes the card connection on the way out.
  ~ConnectionOwner() {
    if (open_) pemberx::COS_CloseDev(connection_);
  }
  // open_ takes COS_OpenDev's result directly, so a failed open leaves nothing for the destructor
  // to close.
  bool Open(std::string_view name) {
    open_ = pemberx::COS_OpenDev(name, connection_);
    return open_;
  }
  // Clears open_ before handing the connection on, so from here the caller, not this owner, must
  // close it.
  pemberx::Connection Release() {
    open_ = false;
    return connection_;
  }

 private:
  // Filled by COS_OpenDev with the card and context handles that Kiv_ConnectDev later copies into
  // the device record.
  pemberx::Connection connection_;
  bool open_ = false;
};

// The listed names, up to the first NUL, for the trace.
std::string_view FirstName(const char* list, std::uint32_t size) {
  // strnlen stops at size, so a list with no NUL in its first size bytes is logged as all size
  // bytes rather than read past the buffer.
  return std::string_view(list, ::strnlen(list, size));
}

}  // namespace

// With szNameList NULL this is a length query: only *pulSize is written. Otherwise HandOut copies
// the list against the caller's *pulSize, and any refusal from it is returned before *pulSize is
// overwritten.
std::uint32_t Kiv_EnumDev(char* szNameList, std::uint32_t* pulSize) {
  KIV_LOG_DEBUG("Kiv_EnumDev begin.", 0);
  if (pulSize == nullptr) {
    KIV_LOG_ERROR("Kiv_EnumDev. pulSize == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  // Large enough for the whole system list, whatever the filter keeps.
  std::array<char, pemberx::kReaderListSize> list{};
  std::uint32_t size = 0;
  pemberx::COS_EnumDev(list, size);
  KIV_LOG_DEBUG(FirstName(list.data(), size), size);
  if (szNameList != nullptr) {
    if (const std::uint32_t rv = pemberx::HandOut(
            std::span(reinterpret_cast<const std::uint8_t*>(list.data()), size),
            reinterpret_cast<std::uint8_t*>(szNameList), pulSize, "Kiv_EnumDev.");
        rv != SAR_OK) {
      return rv;
    }
  }
  *pulSize = size;
  KIV_LOG_DEBUG("Kiv_EnumDev end.", 0);
  return SAR_OK;
}

// The steps run in a fixed order: open the reader, create the mutex, allocate the handle, copy the
// name, and only then release the connection into the record. A failure at any step returns while
// ConnectionOwner still holds the connection, so it is closed.
std::uint32_t Kiv_ConnectDev(const char* szName, KivDevice** phDev) {
  KIV_LOG_DEBUG("Kiv_ConnectDev begin.", 0);
  if (szName == nullptr || phDev == nullptr) {
    KIV_LOG_ERROR("Kiv_ConnectDev. szName == NULL || phDev == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  KIV_LOG_DEBUG(szName, 0);
  ConnectionOwner connection;
  if (!connection.Open(szName)) {
    KIV_LOG_ERROR("COS_OpenDev end.*phDev == NULL", 0);
    return pemberx::kExchangeFailed;
  }
  pemberx::MutexHandle mutex(Kiv_CreateMutex(pemberx::kDeviceMutexName));
  if (!mutex) {
    KIV_LOG_ERROR("Kiv_CreateMutex", 0);
    return SAR_NOT_EVENTERR;
  }
  pemberx::HandleOwner<KivDevice> device = pemberx::NewHandle<KivDevice>();
  if (!device) {
    KIV_LOG_ERROR("Kiv_CreateMutex->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  // Copying the name into the record's string can throw std::bad_alloc; it is caught and reported
  // as SAR_UNKNOWNERR, and the connection is still closed by its owner.
  try {
    device->readerName = szName;
  } catch (const std::bad_alloc&) {
    KIV_LOG_ERROR("Kiv_ConnectDev->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  // Released only after every step that can fail. The open connection is thus held either by
  // ConnectionOwner or by the new record, never by both and never by neither.
  pemberx::Connection opened = connection.Release();
  device->hCard = opened.card;
  device->hContext = opened.context;
  device->hMutex = std::move(mutex);
  *phDev = device.release();
  KIV_LOG_DEBUG("Kiv_ConnectDev end.", 0);
  return SAR_OK;
}

// The record's handles are zeroed whether or not the close succeeds, so the record no longer names
// the old connection either way.
std::uint32_t Kiv_DisConnectDev(KivDevice& device) {
  KIV_LOG_DEBUG("Kiv_DisConnectDev begin.", 0);
  LONG rv = pemberx::COS_CloseDev({device.hContext, device.hCard});
  device.hCard = 0;
  device.hContext = 0;
  if (rv != SCARD_S_SUCCESS) {
    KIV_LOG_ERROR("COS_CloseDev end.", static_cast<std::uint32_t>(rv));
    // Only the low 16 bits of the reader's error code go back; for example 0x12345678 would be
    // returned as 0x5678.
    return static_cast<std::uint32_t>(rv) & 0xFFFFu;
  }
  KIV_LOG_DEBUG("Kiv_DisConnectDev end.", 0);
  return SAR_OK;
}

// pbData must hold the answer data plus two status bytes. *pulDataLen comes back as the data
// length alone, without those two bytes.
std::uint32_t Kiv_Transmit(KivDevice& device, const std::uint8_t* pbCommand,
                           std::uint32_t ulCommandLen, std::uint8_t* pbData,
                           std::uint32_t* pulDataLen) {
  KIV_LOG_DEBUG("Kiv_Transmit begin.", 0);
  if (pbCommand == nullptr || pbData == nullptr || pulDataLen == nullptr) {
    KIV_LOG_ERROR("Kiv_Transmit. pbCommand, pbData or pulDataLen == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  // The answer is staged: only the data and the status bytes behind it go
  // to the caller, and only when both fit in the *pulDataLen bytes stated.
  pemberx::WipedBuffer answer(pemberx::kMaxAnswerDataLen);
  std::uint32_t answerLen = 0;
  std::uint32_t sw = pemberx::COS_Transmit(
      device.hCard, std::span<const std::uint8_t>(pbCommand, ulCommandLen),
      std::span<std::uint8_t>(answer.data(), answer.size()), answerLen);
  // Any status other than these three means the card did answer, so its data and status word are
  // passed on even when the status reports an error.
  const bool answered = sw != pemberx::kExchangeFailedSw && sw != pemberx::kExchangeFailed &&
                        sw != pemberx::kCardGoneSw;
  if (answered) {
    // The capacity needed counts the two status bytes: a 10-byte answer needs *pulDataLen of at
    // least 12.
    if (const std::uint32_t rv = pemberx::CheckCapacity(answerLen + 2, pulDataLen, "Kiv_Transmit.");
        rv != SAR_OK) {
      return rv;
    }
    // COS_Transmit reports success as 0, which is replaced by kSwSuccess so the caller always sees
    // a real status word after the data.
    const std::uint32_t status = sw == 0 ? pemberx::kSwSuccess : sw;
    std::copy_n(answer.data(), answerLen, pbData);
    // The status word is written high byte first, directly behind the data; it lies outside the
    // returned length.
    pbData[answerLen] = static_cast<std::uint8_t>(status >> 8);
    pbData[answerLen + 1] = static_cast<std::uint8_t>(status);
    *pulDataLen = answerLen;
  }
  // A non-zero status still returns an error after the answer has been copied out, so the caller
  // gets both the card's bytes and the mapped result.
  if (sw != 0) {
    KIV_LOG_ERROR("COS_Transmit.", sw);
    return pemberx::MapStatusWord(pemberx::StatusTable::setLabel, sw);
  }
  KIV_LOG_DEBUG("Kiv_Transmit end.", answerLen);
  return SAR_OK;
}
