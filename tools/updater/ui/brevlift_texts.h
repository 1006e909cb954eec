// Brevlift's user-visible texts by string id, in English and Chinese; the
// language follows the user's locale (Chinese when LANG or LC_MESSAGES
// begins with "zh").
#ifndef VELK_TOOLS_UPDATER_UI_TEXTS_H
#define VELK_TOOLS_UPDATER_UI_TEXTS_H

#include <QString>

namespace brevlift {

enum class Language { English = 1033, Chinese = 2052 };

// From LC_ALL, LC_MESSAGES, LANG (the first one set).
Language UserLanguage();

enum TextId : int {
  kAboutMenu = 101,
  kColumnIndex = 102,
  kColumnName = 103,
  kColumnVersion = 104,
  kColumnSize = 105,
  kColumnStatus = 106,
  kCheckFailed = 107,
  kErrorCaption = 108,
  kLatest = 109,
  kInfoCaption = 110,
  kWait = 111,
  kAskForced = 112,
  kAskUpdate = 113,
  kDown = 114,
  kDownloading = 115,
  kFailed = 116,
  kDownloadFailed = 117,
  kUpdateSuccess = 119,
  kAskInstall = 120,
  kUpdateFailed = 121,
  // Texts of the dialog itself, not in the string table.
  kCaption = 1,
  kCheckButton = 1000,
  kStartButton = 1007,
  kExitButton = 2,
  kYes = 3,
  kNo = 4,
  kOk = 5,
  kAboutCaption = 6,
  kAboutVersion = 7,
  kAboutPublisher = 8,
};

QString Text(TextId id, Language language);

}  // namespace brevlift

#endif
