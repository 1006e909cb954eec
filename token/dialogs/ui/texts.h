// Ylvane's user-visible texts (the Chinese resources), in one table.
#ifndef VELK_DIALOGS_UI_TEXTS_H
#define VELK_DIALOGS_UI_TEXTS_H

#include <span>

namespace ylvane::texts {

inline constexpr const char* kSelectCaption = "选择设备";
inline constexpr const char* kDeviceList = "设备列表";
inline constexpr const char* kOk = "确定";
inline constexpr const char* kCancel = "取消";
inline constexpr const char* kPinCaption = "验证PIN口令";
inline constexpr const char* kPinLabel = "PIN口令:";
inline constexpr const char* kPinHint = "(2-8位)";
inline constexpr const char* kProcessing = "正在处理...";
inline constexpr const char* kPinLengthError = "PIN口令长度错误，必须为2-8字节！";
inline constexpr const char* kPinLocked = "PIN口令已被锁定!";
inline constexpr const char* kPinWrongRetry = "PIN口令错误, 还可尝试:%d次, 是否重试?";
inline constexpr const char* kPinFailed = "验证PIN口令失败!";

// Every text above and the message box's, for the font check.
std::span<const char* const> all();

}  // namespace ylvane::texts

#endif
