/*
 * Turns an import file into a list of keys, each holding the values written below its [key] line,
 * and checks everything the registry would refuse so that the list can later be written as a
 * whole. parseImport reads line by line and strips indentation and a CR line end with
 * withoutIndent. Lines starting with [ go to parseKeyArgument and checkKeyPath; other lines go to
 * takeName, checkValueName and parseData, which encode the data with the value_text encoders. A
 * value joins the key read last, so a key line must come first. The first bad line stops the read
 * and gives its reason.
 */
#include "import_file.h"

#include "../key_name.h"
#include "velk/registry.h"

namespace velkreg {

namespace {

// CR counts as a blank, so trimmedEnd also drops a CR left at the end of a key line.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Without leading blanks and a CR line end; a string's trailing blanks stay.
std::string_view withoutIndent(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  // getline splits at LF only, so a CRLF line arrives with its CR. Only that one CR is removed;
  // the rest of the line, trailing blanks included, stays as sz text.
  if (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

// Used only for [key] lines, whose trailing blanks are dropped before the closing ']' is looked
// for.
std::string_view trimmedEnd(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads "Name" or @ at the start of line; the rest stays in line.
bool takeName(std::string_view& line, std::string& name) {
  name.clear();
  // @ names the default value, so name stays empty.
  if (line.starts_with('@')) {
    line.remove_prefix(1);
    return true;
  }
  if (!line.starts_with('"')) return false;
  for (size_t i = 1; i < line.size(); ++i) {
    // A backslash takes the next character as it is, so "a\"b" reads as the name a"b. A backslash
    // as the very last character is kept as it is, and the missing closing quote then fails the
    // read.
    if (line[i] == '\\' && i + 1 < line.size()) {
      name += line[++i];
    } else if (line[i] == '"') {
      // line keeps what follows the closing quote, which the caller requires to start with '='.
      line.remove_prefix(i + 1);
      return true;
    } else {
      name += line[i];
    }
  }
  return false;
}

// Text a listing gives back as it was: a NUL would end the registry string
// there, and a CR at its end would read back as a CRLF line end.
bool checkText(std::string_view text, std::string& why) {
  if (text.find('\0') != std::string_view::npos) {
    why = "a text cannot hold a NUL byte";
    return false;
  }
  if (text.ends_with('\r')) {
    why = "a text cannot end in CR";
    return false;
  }
  return true;
}

// Parses TYPE:DATA; false with a reason when malformed.
bool parseData(std::string_view text, ImportValue& value, std::string& why) {
  // Only the first colon splits, so the data may hold colons: sz:a:b has the text a:b.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    why = "expected TYPE:DATA after '='";
    return false;
  }
  const std::string_view type = text.substr(0, colon);
  const std::string_view data = text.substr(colon + 1);
  if (type == "sz") {
    if (!checkText(data, why)) return false;
    value.type = VELK_REG_SZ;
    value.data = encodeSz(data);
    return true;
  }
  if (type == "dword") {
    value.type = VELK_REG_DWORD;
    // Bare hex as list prints it, with no 0x: 0000000a becomes the bytes 0a 00 00 00.
    auto bytes = encodeDwordHex(data);
    if (!bytes) {
      why = "dword wants up to 8 hex digits";
      return false;
    }
    value.data = std::move(*bytes);
    return true;
  }
  if (type == "hex") {
    value.type = VELK_REG_BINARY;
    auto bytes = encodeHex(data);
    if (!bytes) {
      why = "hex wants two-digit hex bytes separated by ','";
      return false;
    }
    value.data = std::move(*bytes);
    return true;
  }
  if (type == "multi_sz") {
    if (!checkText(data, why)) return false;
    value.type = VELK_REG_MULTI_SZ;
    std::vector<std::string> items;
    std::string_view rest = data;
    // Empty data never enters the loop and gives an empty list. Otherwise every item must be
    // non-empty, because splitMultiSz takes an empty item for the closing NUL. a||b fails at the
    // second item, a| fails after the bar, and |a fails at the first item.
    while (!rest.empty()) {
      const size_t bar = rest.find('|');
      items.emplace_back(rest.substr(0, bar));
      if (items.back().empty()) {
        why = "multi_sz items cannot be empty";
        return false;
      }
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
      if (rest.empty()) {
        why = "multi_sz items cannot be empty";
        return false;
      }
    }
    value.data = encodeMultiSz(items);
    return true;
  }
  why = "unknown type '" + std::string(type) + "' (sz, dword, hex, multi_sz)";
  return false;
}

// A key path the registry takes whole: no NUL byte (it would cut the name
// short), no component longer than a key name may be.
bool checkKeyPath(std::string_view path, std::string& why) {
  if (path.find('\0') != std::string_view::npos) {
    why = "a key name cannot hold a NUL byte";
    return false;
  }
  // Each component between backslashes is measured on its own, and empty components pass;
  // SOFTWARE\X checks SOFTWARE and then X.
  while (!path.empty()) {
    const size_t sep = path.find('\\');
    if (path.substr(0, sep).size() > velk::reg::kMaxKeyNameLength) {
      why = "a key name component is longer than " + std::to_string(velk::reg::kMaxKeyNameLength) +
            " characters";
      return false;
    }
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return true;
}

bool checkValueName(std::string_view name, std::string& why) {
  if (name.find('\0') != std::string_view::npos) {
    why = "a value name cannot hold a NUL byte";
    return false;
  }
  // The length is counted in bytes. The empty name of @ always passes.
  if (name.size() > velk::reg::kMaxValueNameLength) {
    why = "a value name is longer than " + std::to_string(velk::reg::kMaxValueNameLength) +
          " characters";
    return false;
  }
  return true;
}

}  // namespace

bool parseImport(std::istream& in, std::vector<ImportKey>& keys, std::string& error) {
  // Cleared first, so after a failure the vector holds only what came before the bad line.
  keys.clear();
  std::string raw;
  // number counts every line, skipped ones included, so "line N" matches the file.
  for (int number = 1; std::getline(in, raw); ++number) {
    std::string_view line = withoutIndent(raw);
    // A comment needs ';' first after the indentation; a ';' later in a line is data.
    if (line.empty() || line.starts_with(';')) continue;
    std::string why;
    if (line.starts_with('[')) {
      line = trimmedEnd(line);
      ImportKey key;
      if (!line.ends_with(']')) {
        why = "a key line ends with ']'";
      } else {
        // key.text keeps the text between the brackets for messages. [] or an unknown root then
        // fails in parseKeyArgument.
        key.text = std::string(line.substr(1, line.size() - 2));
        if (!parseKeyArgument(key.text, key.key)) {
          why = "the key starts with HKLM, HKCU or HKCR";
        } else {
          // On failure checkKeyPath fills why; only an empty why lets the key through below.
          checkKeyPath(key.key.path, why);
        }
      }
      if (why.empty()) {
        keys.push_back(std::move(key));
        continue;
      }
    } else if (keys.empty()) {
      why = "a value before the first [key] line";
    } else {
      ImportValue value;
      std::string_view rest = line;
      // '=' must follow the name directly, with no blank, and the data starts right after it.
      if (!takeName(rest, value.name) || !rest.starts_with('=')) {
        why = "expected \"Name\"=TYPE:DATA or @=TYPE:DATA";
      } else if (checkValueName(value.name, why) && parseData(rest.substr(1), value, why)) {
        keys.back().values.push_back(std::move(value));
        continue;
      }
    }
    error = "line " + std::to_string(number) + ": " + why;
    return false;
  }
  return true;
}

}  // namespace velkreg
