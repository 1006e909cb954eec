// The update configuration from outside ("UpdateConfig.xml" of a package
// or the server), signed as the server signs it and read the way the
// update thread reads a package's: the file and its ".sig" in a folder,
// the version rule against the running version, the file list. Whatever
// the text: every text read keeps to its limit, each file's address is
// the base address followed by its name, and an update is offered only
// for a newer version. The input:
//   current version (1 byte): an index into a few version texts
//   the configuration's text
#include "app/update/update_manager.h"

#include "private_root.h"
#include "update_signer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

using namespace tessmoor::update;

namespace {

fuzzinput::UpdateSigner* g_signer = nullptr;
std::string g_config;

void WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  static fuzzinput::UpdateSigner signer;
  g_signer = &signer;
  g_config = std::string(std::getenv("VELK_ROOT")) + "/UpdateConfig.xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char16_t* const kCurrent[] = {u"1.0.0.0", u"1.2.3.4", u"9.9.9.9", u"1.0.0.\u03B1",
                                             u"10.0.0.1", u"1.0.0", u"", u"1.2.3.4.5"};
  const std::u16string current = kCurrent[data[0] % 8];
  const std::span<const uint8_t> text(data + 1, size - 1);
  WriteFile(g_config, text);
  const std::vector<uint8_t> signature = g_signer->Sign(text);
  WriteFile(g_config + ".sig", signature);

  CUpdateManager manager;
  if (manager.OpenUpdateConfig(FromUtf8(g_config)) != tessmoor::KMR_SUCCESS) return 0;
  if (manager.NewestVersion().size() > kMaxVersionText) abort();
  bool available = false, forced = false;
  const auto checked = manager.UpdateIsAvailable(current, available, forced);
  if (checked == tessmoor::KMR_SUCCESS) {
    if (available && !IsOlderVersion(current, manager.NewestVersion())) abort();
    if (forced && !available) abort();
  } else if (!current.empty()) {
    abort();
  }
  UpdateFileList list;
  if (manager.GetUpdateFilesInfo(list) != tessmoor::KMR_SUCCESS) return 0;
  for (const UpdateFileInfo& file : list) {
    if (file.Name.empty() || file.Name.size() > kMaxNameText || file.Version.size() > kMaxVersionText ||
        !file.URL.ends_with(file.Name) || file.URL.size() - file.Name.size() > kMaxUrlText)
      abort();
    IsPlainFileName(file.Name);
  }
  return 0;
}
