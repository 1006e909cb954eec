/*
 * Looks up Brevlift's user-visible texts by id in one fixed table that holds both languages, and
 * picks the user's language from the environment; callers usually pass UserLanguage() into Text().
 */
#include "ui/brevlift_texts.h"

#include <cstdlib>
#include <cstring>

namespace brevlift {
namespace {

// One table entry: an id and its two UTF-8 texts.
struct Row {
  TextId id;
  const char* english;
  const char* chinese;
};

// Searched front to back, so if an id appeared twice the first row would win; entry order is
// otherwise free.
constexpr Row kTexts[] = {
    {kAboutMenu, "&About Brevlift", "&About Brevlift..."},
    {kColumnIndex, "Index", "序号"},
    {kColumnName, "File name", "文件名"},
    {kColumnVersion, "Ver", "版本"},
    {kColumnSize, "Size(KB)", "大小(KB)"},
    {kColumnStatus, "Status", "状态"},
    {kCheckFailed, "Update check has failed！", "升级检查失败！"},
    {kErrorCaption, "Error", "错误"},
    {kLatest, "Current version is latest,don't need to update.", "目前无升级包"},
    {kInfoCaption, "Info", "提示"},
    {kWait, "Wait", "等待"},
    {kAskForced, "There is a new installation package, you need to upgrade?",
     "VELK COM组件需要升级后才能继续使用， 是否现在就升级?"},
    {kAskUpdate, "There is a new installation package, you need to upgrade?",
     "VELK COM组件已有新的升级包， 是否现在就升级?"},
    {kDown, "Down", "已完成"},
    {kDownloading, "Downloading", "正在下载"},
    {kFailed, "Failed", "失败"},
    {kDownloadFailed, "Download failed！", "升级下载失败！"},
    {kUpdateSuccess, "Update success!", "升级成功!"},
    {kAskInstall, "Updates are ready for you,do you want to intall these updates？",
     "新的安装包已经下载，是否现在就安装新的版本？"},
    {kUpdateFailed, "Update failed，error：", "升级失败，错误代码："},
    {kCaption, "VELK ZPH Updater", "VELK 客户端升级程序"},
    {kCheckButton, "Check Update", "检查升级"},
    {kStartButton, "Start Update", "开始升级"},
    {kExitButton, "Exit", "关    闭"},
    {kYes, "&Yes", "是(&Y)"},
    {kNo, "&No", "否(&N)"},
    {kOk, "OK", "确定"},
    {kAboutCaption, "About Brevlift", "About Brevlift"},
    {kAboutVersion, "Brevlift, Version 1.0", "Brevlift, Version 1.0"},
    {kAboutPublisher, "VELK", "VELK"},
};

}  // namespace

Language UserLanguage() {
  // Only the first set, non-empty variable decides: with LC_ALL="C" and LANG="zh_CN", LC_ALL is
  // found first and the result is English.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // Only a "zh" prefix gives Chinese, so "zh_TW.UTF-8" does and "ZH" does not.
    if (value && *value) return std::strncmp(value, "zh", 2) == 0 ? Language::Chinese : Language::English;
  }
  return Language::English;
}

QString Text(TextId id, Language language) {
  for (const Row& row : kTexts) {
    // Any language value other than Chinese reads the English column.
    if (row.id == id) return QString::fromUtf8(language == Language::Chinese ? row.chinese : row.english);
  }
  // An id with no row yields an empty string, not an error.
  return {};
}

}  // namespace brevlift
