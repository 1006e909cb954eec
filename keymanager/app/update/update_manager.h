// CUpdateManager: the update configuration ("UpdateConfig.xml", from the
// update server or a package's folder, each authenticated by its detached
// signature "<file>.sig"), the version rule and the file list.
#ifndef TESSMOOR_APP_UPDATE_MANAGER_H
#define TESSMOOR_APP_UPDATE_MANAGER_H

#include "app/update/update_file_info.h"
#include "app/update/xml_parser.h"
#include "foundation/support/result_codes.h"

#include <memory>
#include <string>
#include <string_view>

namespace tessmoor::update {

// The most a configuration may weigh when downloaded.
inline constexpr uint32_t kMaxConfigSize = 64 * 1024;

class CUpdateManager {
 public:
  // An http:// address (any case) is downloaded together with its ".sig";
  // anything else is read as a local file with the ".sig" beside it. A
  // configuration whose signature fails, or a downloaded one older than one
  // accepted before, is refused.
  KeyManagerResult OpenUpdateConfig(std::u16string_view address);
  KeyManagerResult UpdateIsAvailable(std::u16string_view current, bool& available, bool& forced);
  KeyManagerResult GetUpdateFilesInfo(UpdateFileList& list);

  const std::u16string& NewestVersion() const { return newest_; }

 private:
  KeyManagerResult LoadRemote(std::u16string_view address);
  KeyManagerResult LoadLocal(std::u16string_view path);

  std::unique_ptr<CXMLParser> parser_;
  std::u16string newest_ = u"0.0.0.0";
  bool forced_ = false;
};

// True when version `current` is older than `newest` by the update rule:
// four parts split at '.', the first three up to 8 characters, the last up
// to 15, a lone U+03B1 counting as empty; at the first differing part the
// shorter text, or at equal length the lower one, is older.
bool IsOlderVersion(std::u16string_view current, std::u16string_view newest);

}  // namespace tessmoor::update

#endif
