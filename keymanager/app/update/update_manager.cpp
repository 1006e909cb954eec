/*
 * Loads the update configuration, authenticates it against its detached signature and the
 * registered trust anchors, then answers questions from it. OpenUpdateConfig chooses a download or
 * a local read by the address's scheme, verifies the bytes and parses them into parser_. It then
 * stores MainVersion and ForceUpdate in newest_ and forced_. UpdateIsAvailable compares against
 * newest_, and GetUpdateFilesInfo reads the list from the same parser_, so both answer from the
 * last successful open.
 */
#include "app/update/update_manager.h"

#include "app/update/http_url_down.h"
#include "app/update/update_trust.h"
#include "foundation/support/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace tessmoor::update {
namespace {

constexpr const char* kOpenTag = "CUpdateManager::OpenUpdateConfig";
constexpr const char* kAvailableTag = "CUpdateManager::UpdateIsAvailable";
constexpr const char* kFilesTag = "CUpdateManager::GetUpdateFilesInfo";
constexpr const char16_t* kFileXPath = u"//UpdateFileList/UpdateFile";

using VersionParts = std::array<std::u16string_view, 4>;

// Anything past the third dot stays in the fourth part, so "1.2.3.4.5" gives 1, 2, 3 and "4.5".
// Fewer dots leave the later parts empty: "1.2" gives 1, 2 and two empty parts.
VersionParts SplitVersion(std::u16string_view version) {
  VersionParts parts{};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = version.find(u'.');
    std::u16string_view part = version.substr(0, dot);
    parts[i] = part.substr(0, 8);
    if (dot == std::u16string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
  parts[3] = version.substr(0, 15);
  return parts;
}

bool StartsWithHttp(std::u16string_view address) {
  constexpr std::u16string_view kScheme = u"http://";
  if (address.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char16_t c = address[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// Downloads into memory, never more than the configuration's cap.
std::optional<std::vector<uint8_t>> Download(std::u16string_view url) {
  // length goes in as the room available, which is the cap, and comes back as the number of bytes
  // received; the buffer is then trimmed to that.
  std::vector<uint8_t> bytes(kMaxConfigSize);
  uint32_t length = kMaxConfigSize;
  if (!CHttpUrlDown().OpenURLToBuffer(url, bytes.data(), &length)) return std::nullopt;
  bytes.resize(length);
  return bytes;
}

}  // namespace

bool IsOlderVersion(std::u16string_view current, std::u16string_view newest) {
  const VersionParts a = SplitVersion(current);
  const VersionParts b = SplitVersion(newest);
  // Length decides before text, so "10" beats "9"; code-unit order applies only at equal length,
  // as "3" before "4". Equal versions are not older.
  for (size_t i = 0; i < 4; ++i) {
    std::u16string_view x = a[i] == u"\u03B1" ? std::u16string_view() : a[i];
    std::u16string_view y = b[i] == u"\u03B1" ? std::u16string_view() : b[i];
    if (x == y) continue;
    if (x.size() != y.size()) return x.size() < y.size();
    return x < y;
  }
  return false;
}

KeyManagerResult CUpdateManager::OpenUpdateConfig(std::u16string_view address) {
  KM_TRACE_BEGIN(kOpenTag);
  if (address.empty()) {
    KM_TRACE_ERROR(kOpenTag, "lpcsConfigFile is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  KM_TRACE(kOpenTag, "Update config URL:%s", ToUtf8(address).c_str());
  if (!parser_) parser_ = std::make_unique<CXMLParser>();
  const KeyManagerResult loaded = StartsWithHttp(address) ? LoadRemote(address) : LoadLocal(address);
  if (loaded != KMR_SUCCESS) return loaded;

  std::u16string version;
  if (!parser_->GetElementValue(u"//Updater/MainVersion", version, kMaxVersionText + 1)) {
    KM_TRACE_ERROR(kOpenTag, "GetElementValue(_T(\"//Updater/MainVersion\") failed! ulRes=0x%x",
                   KMR_XML_PARSE_FAILED);
    return KMR_XML_PARSE_FAILED;
  }
  int32_t force = 0;
  if (!parser_->GetElementValueAsNumber(u"//Updater/ForceUpdate", force)) {
    KM_TRACE_ERROR(kOpenTag, "GetElementValue(_T(\"//Updater/ForceUpdate\") failed! ulRes=0x%x",
                   KMR_XML_PARSE_FAILED);
    return KMR_XML_PARSE_FAILED;
  }
  if (StartsWithHttp(address)) {
    // A signed configuration older than one already accepted is a replay.
    const auto accepted = AcceptedConfigVersion();
    if (accepted && IsOlderVersion(version, *accepted)) {
      KM_TRACE_ERROR(kOpenTag, "Update config version %s is older than %s!",
                     ToUtf8(version).c_str(), ToUtf8(*accepted).c_str());
      return KMR_XML_PARSE_FAILED;
    }
    RecordAcceptedConfigVersion(version);
  }
  // newest_ and forced_ change only after every check has passed, so a failed open leaves the
  // previous values. ForceUpdate counts only when it is exactly 1.
  newest_ = version;
  forced_ = force == 1;
  KM_TRACE_END(kOpenTag);
  return KMR_SUCCESS;
}

KeyManagerResult CUpdateManager::LoadRemote(std::u16string_view address) {
  auto config = Download(address);
  std::u16string sig_address(address);
  sig_address += u".sig";
  // The signature is fetched only after the configuration has arrived; a missing one of either
  // gives the same download failure.
  auto signature = config ? Download(sig_address) : std::nullopt;
  if (!config || !signature) {
    KM_TRACE_ERROR(kOpenTag, "OpenURLToBuffer() failed!");
    return KMR_DOWNLOAD_FAILED;
  }
  const auto verdict = velk::signature::VerifyBytes(*config, *signature, TrustAnchorsPath());
  if (verdict != velk::signature::Verdict::Valid) {
    KM_TRACE_ERROR(kOpenTag, "Update config signature: %s!", velk::signature::VerdictName(verdict));
    return KMR_DOWNLOAD_FAILED;
  }
  // The parser gets the very buffer that was verified, so no second fetch takes place between the
  // check and the parse.
  if (!parser_->LoadFromUtf8(std::string_view(reinterpret_cast<const char*>(config->data()),
                                               config->size()))) {
    KM_TRACE_ERROR(kOpenTag, "LoadFromBuffer() failed! ulRes=0x%x", KMR_XML_PARSE_FAILED);
    return KMR_XML_PARSE_FAILED;
  }
  return KMR_SUCCESS;
}

KeyManagerResult CUpdateManager::LoadLocal(std::u16string_view path) {
  const std::string local = ToUtf8(path);
  // O_NOFOLLOW refuses a symbolic link as the file itself. A failed open counts as a read error
  // and is reported as a load failure, just like a bad signature.
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const auto verdict = fd < 0 ? velk::signature::Verdict::ReadError
                              : VerifyWithSignatureFile(fd, local + ".sig");
  bool loaded = false;
  if (verdict == velk::signature::Verdict::Valid) {
    // The very bytes verified: read back through the same descriptor.
    loaded = parser_->LoadFromDescriptor(fd);
  }
  // The descriptor is closed on every path before either failure is reported.
  if (fd >= 0) ::close(fd);
  if (verdict != velk::signature::Verdict::Valid) {
    KM_TRACE_ERROR(kOpenTag, "Update config signature: %s!", velk::signature::VerdictName(verdict));
    return KMR_XML_LOAD_FAILED;
  }
  if (!loaded) {
    KM_TRACE_ERROR(kOpenTag, "LoadFromFile() failed! ulRes=0x%x", KMR_XML_LOAD_FAILED);
    return KMR_XML_LOAD_FAILED;
  }
  return KMR_SUCCESS;
}

KeyManagerResult CUpdateManager::UpdateIsAvailable(std::u16string_view current, bool& available,
                                                   bool& forced) {
  KM_TRACE_BEGIN(kAvailableTag);
  if (current.empty()) {
    KM_TRACE_ERROR(kAvailableTag, "lpcsCurVersion is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  available = IsOlderVersion(current, newest_);
  // A release build (fourth part "0") is not offered a test build.
  if (available && SplitVersion(current)[3] == u"0" && SplitVersion(newest_)[3] != u"0") {
    available = false;
  }
  forced = available && forced_;
  KM_TRACE(kAvailableTag, "New version:%s, Current version:%s, ForceUpdate:%d",
           ToUtf8(newest_).c_str(), ToUtf8(current).c_str(), forced_ ? 1 : 0);
  KM_TRACE_END(kAvailableTag);
  return KMR_SUCCESS;
}

KeyManagerResult CUpdateManager::GetUpdateFilesInfo(UpdateFileList& list) {
  KM_TRACE_BEGIN(kFilesTag);
  list.clear();
  if (!parser_) {
    KM_TRACE_ERROR(kFilesTag, "m_pConfigXMLParser is NULL!");
    return KMR_MISSING_STATE;
  }
  std::u16string base;
  if (!parser_->GetElementValue(u"//Updater/UpdateUrl", base, kMaxUrlText + 1)) {
    KM_TRACE_ERROR(kFilesTag, "GetElementValue(_T(\"//Updater/UpdateUrl\") failed! ulRes=0x%x",
                   KMR_XML_PARSE_FAILED);
    return KMR_XML_PARSE_FAILED;
  }
  // Entries are read by index until reading Name fails, which ends the list. A failed Version,
  // Size or InstallDir read fails the whole call, leaving the entries read so far in list.
  for (size_t index = 0;; ++index) {
    UpdateFileInfo info;
    if (!parser_->GetElementsAttribute(kFileXPath, index, u"Name", info.Name, kMaxNameText + 1)) {
      break;  // no further entry: the list is complete
    }
    // All three reads run in order while the array is built; the first failure found is the one
    // named in the trace.
    struct {
      const char* name;
      bool ok;
    } reads[] = {
        {"Version", parser_->GetElementsAttribute(kFileXPath, index, u"Version", info.Version,
                                                  kMaxVersionText + 1)},
        {"Size", parser_->GetElementsAttributeAsNumber(kFileXPath, index, u"Size", info.Size)},
        {"InstallDir",
         parser_->GetElementsAttributeAsNumber(kFileXPath, index, u"InstallDir", info.InstallDir)},
    };
    for (const auto& read : reads) {
      if (!read.ok) {
        KM_TRACE_ERROR(kFilesTag,
                       "GetElementsAttribute(_T(\"//UpdateFileList/UpdateFile\") with \"%s\" failed! ulRes=0x%x",
                       read.name, KMR_XML_PARSE_FAILED);
        return KMR_XML_PARSE_FAILED;
      }
    }
    // Name is appended to UpdateUrl with nothing between them, so the base must carry its own
    // trailing '/', as ".../files/" does in the tests.
    info.URL = base + info.Name;
    KM_TRACE(kFilesTag, "URL:%s, FileName:%s Type:%d, Size:%d", ToUtf8(info.URL).c_str(),
             ToUtf8(info.Name).c_str(), info.InstallDir, info.Size);
    list.push_back(std::move(info));
  }
  KM_TRACE_END(kFilesTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor::update
