// Quillset's user-visible texts, in one table.
#ifndef VELK_TOOLS_CONFIG_UI_TEXTS_H
#define VELK_TOOLS_CONFIG_UI_TEXTS_H

namespace quillset::texts {

// Every text is UTF-8; callers convert it with QString::fromUtf8.
inline constexpr const char* kCaption = "配置";
inline constexpr const char* kGroup = "用户设置";
inline constexpr const char* kStartWithSystem = "开机启动";
inline constexpr const char* kPopupOnInsert = "插Key导航";
inline constexpr const char* kOk = "确定";
inline constexpr const char* kCancel = "取消";
inline constexpr const char* kAboutItem = "About Quillset...";
inline constexpr const char* kAboutCaption = "About Quillset";
inline constexpr const char* kAboutVersion = "Quillset, Version 1.0";
inline constexpr const char* kAboutPublisher = "VELK";
inline constexpr const char* kCannotSave = "无法保存设置，需要管理员权限！";

// Lists all eleven texts above once each; a text added above is in kAll only if it is also listed
// here.
inline constexpr const char* kAll[] = {kCaption, kGroup, kStartWithSystem, kPopupOnInsert,
                                       kOk, kCancel, kAboutItem, kAboutCaption, kAboutVersion,
                                       kAboutPublisher, kCannotSave};

}  // namespace quillset::texts

#endif
