/*
 * Holds the English and Chinese texts of the user interface and converts between UTF-16 and the
 * byte encoding chosen by the language. Text looks an id up in kTexts, FormatText and FormatNumber
 * fill in the first placeholder of a text, and AnsiToWide and WideToAnsi use GBK for Chinese and,
 * otherwise, one byte per character, with kCp1252High covering 0x80 to 0x9F.
 */
#include "app/texts/km_texts.h"

#include "foundation/support/code_page.h"

#include <array>

namespace tessmoor::app {
namespace {

// One table row; both texts are static literals, so the pointers stay valid for the life of the
// program.
struct Row {
  TextId id;
  const char16_t* english;
  const char16_t* chinese;
};

// Searched linearly by id, so if an id appeared twice its first row would win.
constexpr Row kTexts[] = {
    {IDS_TRAY_TIP, u"VELK ZPH", u"VELK 数字证书客户端"},
    {IDS_UPDATE_SUCCESS, u"VELK ZPH update success !", u"VELK 数字证书客户端已升级完毕!"},
    {IDS_CERT_OVERDUE, u"Your certificate is overdue, please renew it!", u"您的证书已到期，请申请更新证书!"},
    {IDS_CERT_WILL_OVERDUE, u"Your certificate will be overdued, please renew it!",
     u"您的证书即将到期，请及时更新证书!"},
    {IDS_KEY_INSERTED, u"UKey %s is inserted!", u"UKey %s 已接入!"},
    {IDS_KEY_REMOVED, u"UKey %s is removed!", u"UKey %s 已移除!"},
    {IDS_TRAY_INFO, u"Info", u"提示"},
    {IDS_SELECT_KEY, u"Please select a key!", u"请选择一个UKey!"},
    {IDS_INFO, u"Info", u"提示"},
    {IDS_CHANGE_PIN_FAILED, u"Change password failed!", u"修改密码失败!"},
    {IDS_OLD_PIN_WRONG, u"Incorrect old password", u"旧密码错误"},
    {IDS_CHANGE_PIN_SUCCESS, u"Change password success!", u"修改密码成功!"},
    {IDS_SUCCESS, u"Success", u"成功"},
    {IDS_ERROR, u"Error", u"错误"},
    {IDS_INSERT_KEY, u"Please insert a key !", u"请插入UKey !"},
    {IDS_WINDOW_TITLE, u"VELK ZPH", u"VELK 数字证书客户端"},
    {IDS_COLUMN_TYPE, u"Certificate Type", u"证书类型"},
    {IDS_COLUMN_SUBJECT, u"Issued to", u"颁发给"},
    {IDS_COLUMN_ISSUER, u"Issued by", u"颁发者"},
    {IDS_COLUMN_FROM, u"Valid From", u"有效期自"},
    {IDS_COLUMN_TO, u"Valid to", u"有效期至"},
    {IDS_SIGN_CERT, u"Signature certificate", u"签名证书"},
    {IDS_EXCH_CERT, u"Encryption certificate", u"加密证书"},
    {IDS_SELECT_CERT, u"Please select a certificate!", u"请选择一张证书!"},
    {IDS_GET_CERT_FAILED, u"Get certificate failed！", u"获取证书失败！"},
    {IDS_SAVE_CERT, u"Save certificate ", u"保存证书 "},
    {IDS_EXPORT_FAILED, u"Export certificate failed!", u"导出证书失败!"},
    {IDS_CREATE_FILE_FAILED, u"Create certificate file failed!", u"创建证书文件失败!"},
    // The success message; the English text says so (the Chinese always did).
    {IDS_SAVE_SUCCESS, u"Save file success!", u"文件保存成功！"},
    {IDS_WRITE_FAILED, u"Write certficate error！", u"写入证书错误！"},
    {IDS_SET_PIN, u"VELK-Set Pin", u"设置密码"},
    {IDS_EMPTY_VALUE, u"Not support empty value!", u"不支持空值!"},
    {IDS_PINS_DIFFER, u"New Pins are not identical,please check!", u"两次输入的新密码不一致,请检查!"},
    {IDS_PIN_LENGTH, u"New Pin length is wrong!", u"新密码长度错误!"},
    {IDS_COLUMN_ATTRIBUTE, u"Cert attribute", u"证书属性"},
    {ID_MENU_CONFIG, u"Config", u"配      置"},
    {ID_MENU_UPDATE, u"Update", u"在线升级"},
    {ID_MENU_EXIT, u"Exit", u"退      出"},
    {IDT_VIEW, u"View", u"查看证书"},
    {IDT_EXPORT, u"Export", u"导出证书"},
    {IDT_CHANGE_PIN, u"Change PIN", u"修改密码"},
    {IDT_ONLINE, u"Online service", u"在线服务"},
    {IDT_ABOUT, u"About", u"关于"},
    {IDT_SCAN, u"Scan", u"检测证书"},
    {IDT_CLOSE, u"Close", u"关闭"},
    {IDT_OK, u"OK", u"确定"},
    {IDT_CANCEL, u"Cancel", u"取消"},
    {IDT_KEY_LABEL, u"Key:", u"UKey:"},
    {IDT_OLD_PIN, u"Old PIN:", u"旧密码:"},
    {IDT_NEW_PIN, u"New PIN:", u"新密码:"},
    {IDT_CONFIRM_PIN, u"Confirm PIN:", u"确认新密码:"},
    {IDT_PIN, u"PIN:", u"密码:"},
    {IDT_FILTER_CER, u"Certificate file(*.cer)", u"证书文件(*.cer)"},
    {IDT_FILTER_ALL, u"All file(*.*)", u"所有文件(*.*)"},
    {IDT_ABOUT_CAPTION, u"VELK-About", u"VELK-关于"},
    {IDT_ABOUT_CONTACT, u"Service: support@velk.invalid", u"客服: support@velk.invalid"},
    {IDT_VIEW_CAPTION, u"Certificate", u"证书"},
    {IDT_FIELD, u"Field", u"字段"},
    {IDT_VALUE, u"Value", u"值"},
};

// Windows-1252 bytes 0x80 to 0x9F; 0 where the code page has no character.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Replaces only the first "%" followed by kind, such as "%s" or "%d"; later occurrences stay as
// they are, and a text without one is returned unchanged.
std::u16string Substitute(std::u16string_view text, std::u16string_view value, char16_t kind) {
  std::u16string out(text);
  const char16_t pattern[] = {u'%', kind, 0};
  if (const size_t at = out.find(pattern); at != std::u16string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

// An unknown id gives an empty string rather than failing.
std::u16string Text(TextId id, Language language) {
  for (const Row& row : kTexts) {
    if (row.id == id) return language == Language::Chinese ? row.chinese : row.english;
  }
  return {};
}

std::u16string FormatText(std::u16string_view text, std::u16string_view value) {
  return Substitute(text, value, u's');
}

// The decimal digits are ASCII, so widening each char keeps them: "%d days" with 3 becomes "3
// days", and a negative value keeps its '-'.
std::u16string FormatNumber(std::u16string_view text, int64_t value) {
  const std::string digits = std::to_string(value);
  return Substitute(text, std::u16string(digits.begin(), digits.end()), u'd');
}

std::u16string AnsiToWide(std::string_view ansi, Language language) {
  // A failed GBK conversion yields an empty string, not a partial one.
  if (language == Language::Chinese) return CodePageToWide(ansi, CodePage::Gbk).value_or(u"");
  std::u16string out;
  out.reserve(ansi.size());
  for (const char c : ansi) {
    const auto b = static_cast<uint8_t>(c);
    // Outside 0x80 to 0x9F each byte becomes the code point of the same value, so 0xE9 becomes
    // U+00E9; holes in the table become U+FFFD.
    if (b >= 0x80 && b < 0xA0) {
      out += kCp1252High[b - 0x80] != 0 ? kCp1252High[b - 0x80] : u'\uFFFD';
    } else {
      out += static_cast<char16_t>(b);
    }
  }
  return out;
}

std::string WideToAnsi(std::u16string_view text, Language language) {
  // As in AnsiToWide, a failed GBK conversion gives an empty string.
  if (language == Language::Chinese) return WideToCodePage(text, CodePage::Gbk).value_or("");
  std::string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    // Code points below 0x80 and from 0xA0 to 0xFF map to the byte of the same value; anything
    // else is looked up in the table and becomes '?' when absent, including the U+FFFD that
    // AnsiToWide produces.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    char mapped = '?';
    // Every slot is scanned and zero holes are skipped, so a hole never maps back to a byte.
    for (size_t i = 0; i < kCp1252High.size(); ++i) {
      if (kCp1252High[i] != 0 && kCp1252High[i] == c) mapped = static_cast<char>(0x80 + i);
    }
    out += mapped;
  }
  return out;
}

}  // namespace tessmoor::app
