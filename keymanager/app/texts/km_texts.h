// The key manager's user-visible texts by string id, in English (1033) and
// Chinese (2052), and the few texts its windows show in Chinese whatever the
// language. The language is the one the update program uses
// (brevlift::UserLanguage: Chinese when LANG or LC_MESSAGES begins with "zh").
#ifndef TESSMOOR_APP_TEXTS_KM_TEXTS_H
#define TESSMOOR_APP_TEXTS_KM_TEXTS_H

#include "ui/brevlift_texts.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessmoor::app {

using Language = brevlift::Language;

enum TextId : int {
  IDS_TRAY_TIP = 101,
  IDS_UPDATE_SUCCESS = 102,
  IDS_CERT_OVERDUE = 103,
  IDS_CERT_WILL_OVERDUE = 104,
  IDS_KEY_INSERTED = 105,
  IDS_KEY_REMOVED = 106,
  IDS_TRAY_INFO = 107,
  IDS_SELECT_KEY = 113,
  IDS_INFO = 114,
  IDS_CHANGE_PIN_FAILED = 115,
  IDS_OLD_PIN_WRONG = 116,
  IDS_CHANGE_PIN_SUCCESS = 117,
  IDS_SUCCESS = 118,
  IDS_ERROR = 119,
  IDS_INSERT_KEY = 120,
  IDS_WINDOW_TITLE = 121,
  IDS_COLUMN_TYPE = 122,
  IDS_COLUMN_SUBJECT = 123,
  IDS_COLUMN_ISSUER = 124,
  IDS_COLUMN_FROM = 125,
  IDS_COLUMN_TO = 126,
  IDS_SIGN_CERT = 127,
  IDS_EXCH_CERT = 128,
  IDS_SELECT_CERT = 129,
  IDS_GET_CERT_FAILED = 130,
  IDS_SAVE_CERT = 131,
  IDS_EXPORT_FAILED = 132,
  IDS_CREATE_FILE_FAILED = 133,
  IDS_SAVE_SUCCESS = 134,
  IDS_WRITE_FAILED = 135,
  IDS_SET_PIN = 136,
  IDS_EMPTY_VALUE = 137,
  IDS_PINS_DIFFER = 138,
  IDS_PIN_LENGTH = 139,
  IDS_COLUMN_ATTRIBUTE = 140,
  // Menu 202.
  ID_MENU_CONFIG = 32779,
  ID_MENU_UPDATE = 32783,
  ID_MENU_EXIT = 32776,
  // Texts of the dialog templates, not in the string table.
  IDT_VIEW = 1032,
  IDT_EXPORT = 1033,
  IDT_CHANGE_PIN = 1004,
  IDT_ONLINE = 1005,
  IDT_ABOUT = 1006,
  IDT_SCAN = 1010,
  IDT_CLOSE = 2,
  IDT_OK = 1,
  IDT_CANCEL = 3,
  IDT_KEY_LABEL = 1001,
  IDT_OLD_PIN = 4,
  IDT_NEW_PIN = 5,
  IDT_CONFIRM_PIN = 6,
  IDT_PIN = 7,
  IDT_FILTER_CER = 8,
  IDT_FILTER_ALL = 9,
  IDT_ABOUT_CAPTION = 10,
  IDT_ABOUT_CONTACT = 11,
  IDT_VIEW_CAPTION = 12,
  IDT_FIELD = 13,
  IDT_VALUE = 14,
};

std::u16string Text(TextId id, Language language);

// Texts the windows show in Chinese in every language.
namespace zh {
inline constexpr const char16_t* kErrorCaption = u"错误";
inline constexpr const char16_t* kPinLocked = u"用户PIN码被锁，请解锁后重试！";
inline constexpr const char16_t* kPinWrongLeft = u"密码交验失败，剩余次数：%d 次!";
inline constexpr const char16_t* kPinWrongUnknown = u"密码交验失败，剩余次数：未知!";
inline constexpr const char16_t* kFormatTitle = u"VELK-初始化密码";
inline constexpr const char16_t* kUnlockTitle = u"VELK-解锁密码";
inline constexpr const char16_t* kPinInputTitle = u"VELK-输入密码";
inline constexpr const char16_t* kPinEmpty = u"密码不能为空。";
inline constexpr const char16_t* kPinsDiffer = u"两次密码输入不一致。";
}  // namespace zh

// The publisher named in the about box.
inline constexpr const char16_t* kPublisher = u"VELK";

// text with its first "%s" (or "%d") replaced by value.
std::u16string FormatText(std::u16string_view text, std::u16string_view value);
std::u16string FormatNumber(std::u16string_view text, int64_t value);

// The ANSI code page of a language: 936 (GBK) for Chinese, else 1252.
// Characters the code page lacks become '?'.
std::u16string AnsiToWide(std::string_view ansi, Language language);
std::string WideToAnsi(std::u16string_view text, Language language);

}  // namespace tessmoor::app

#endif
