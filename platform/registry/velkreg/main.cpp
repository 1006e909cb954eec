// velkreg: reads and writes the registry from setup scripts and tests.
#include "import_file.h"
#include "key_argument.h"
#include "value_text.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/help_version.h"
#include "velk/registry.h"

namespace velkreg {
namespace {

// Exit statuses as the usage text lists them; main also returns 1 after an exception.
constexpr int kOk = 0;
constexpr int kFailed = 1;  // not found, refused or not written
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "usage: velkreg COMMAND ...\n"
    "  get KEY [NAME]             print a value (the default value without NAME)\n"
    "  set KEY NAME TYPE DATA...  write a value, creating the key\n"
    "  delete KEY [NAME]          delete a value, or without NAME the key and all below it\n"
    "  list KEY                   list subkeys (NAME\\) and values (in import form)\n"
    "  import FILE                write the keys and values of an import file\n"
    "\n"
    "KEY is HKLM\\PATH, HKCU\\PATH or HKCR\\PATH (also HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER,\n"
    "HKEY_CLASSES_ROOT). NAME @ or \"\" is the default value.\n"
    "TYPE and DATA:\n"
    "  sz TEXT                    a string\n"
    "  dword NUMBER               decimal, or hex with 0x\n"
    "  binary HEX                 hex bytes: 0102ff or 01,02,ff\n"
    "  multi_sz ITEM...           one DATA argument per item (none: an empty list)\n"
    "get prints strings as text, DWORDs as decimal and hex, binary as hex digits and\n"
    "multi-strings one item per line.\n"
    "Import files: [KEY] lines start a key; \"Name\"=sz:text, \"Name\"=dword:0000000a (hex),\n"
    "\"Name\"=hex:01,02, \"Name\"=multi_sz:a|b and @=TYPE:DATA for the default value;\n"
    "blank lines and lines starting with ';' are skipped. An import is all or nothing: a\n"
    "malformed or refused file writes nothing.\n"
    "Exit status: 0 done, 1 not found or refused, 2 usage.\n";

// Usage goes to stderr for a bad command line; run prints the same text to stdout for --help.
int usage() {
  std::fputs(kUsageText, stderr);
  return kUsage;
}

// Only three codes get words; fail prints the number as well, so other codes can still be told
// apart.
const char* describe(std::int32_t err) {
  switch (err) {
    case VELK_ERROR_FILE_NOT_FOUND:
      return "not found";
    case VELK_ERROR_ACCESS_DENIED:
      return "access denied";
    case VELK_ERROR_INVALID_PARAMETER:
      return "invalid parameter";
    default:
      return "registry error";
  }
}

// what is printed with its size through %.*s, so it need not end in a NUL.
int fail(std::string_view what, std::int32_t err) {
  std::fprintf(stderr, "velkreg: %.*s: %s (%d)\n", static_cast<int>(what.size()), what.data(),
               describe(err), static_cast<int>(err));
  return kFailed;
}

// Both @ and an empty argument become the empty name, the default value.
std::string valueName(std::string_view arg) { return arg == "@" ? std::string() : std::string(arg); }

// Closes a key handle on every path.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (handle_ != nullptr) velk_reg_close_key(handle_);
  }
  // Copying is refused so the handle is closed only once.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Handed to an open or create call to receive the handle; a handle still null is not closed.
  VELK_HKEY* out() { return &handle_; }
  VELK_HKEY get() const { return handle_; }

 private:
  VELK_HKEY handle_ = nullptr;
};

// First asks for the size with no buffer, then reads into a buffer of that size. If the call
// reports more data, the loop retries with the size now in size. After a read, the buffer is cut
// to the size the call returned. err carries the registry code out for the message.
bool readValue(VELK_HKEY key, const char* name, std::uint32_t& type, Bytes& data,
               std::int32_t& err) {
  std::uint32_t size = 0;
  err = velk_reg_query_value(key, name, &type, nullptr, &size);
  while (err == VELK_ERROR_SUCCESS) {
    data.resize(size);
    err = velk_reg_query_value(key, name, &type, data.data(), &size);
    if (err == VELK_ERROR_MORE_DATA) {
      err = VELK_ERROR_SUCCESS;  // grew meanwhile
      continue;
    }
    data.resize(size);
    break;
  }
  return err == VELK_ERROR_SUCCESS;
}

// keyText is the key as the user typed it and is used only in messages.
int commandGet(const KeyArgument& target, std::string_view keyText, const std::string& name) {
  Key key;
  if (const auto err = velk_reg_open_key(target.root, target.path.c_str(), VELK_KEY_READ, key.out())) {
    return fail(keyText, err);
  }
  std::uint32_t type = 0;
  Bytes data;
  std::int32_t err = 0;
  if (!readValue(key.get(), name.c_str(), type, data, err)) {
    return fail(std::string(keyText) + " value \"" + name + "\"", err);
  }
  std::printf("%s\n", showValue(type, data).c_str());
  return kOk;
}

// Data are encoded and checked before the key is created, so bad data give the usage status and
// leave the registry untouched.
int commandSet(const KeyArgument& target, std::string_view keyText, const std::string& name,
               std::string_view type, const std::vector<std::string>& args) {
  std::uint32_t regType = 0;
  std::optional<Bytes> data;
  // multi_sz takes any number of items, and none gives an empty list. An empty item is refused
  // because reading the value back would end the list there.
  if (type == "multi_sz") {
    regType = VELK_REG_MULTI_SZ;
    for (const auto& item : args) {
      if (item.empty()) return usage();
    }
    data = encodeMultiSz(args);
  } else {
    // Every other type takes exactly one DATA argument.
    if (args.size() != 1) return usage();
    if (type == "sz") {
      regType = VELK_REG_SZ;
      data = encodeSz(args[0]);
    } else if (type == "dword") {
      regType = VELK_REG_DWORD;
      // Decimal or 0x hex, unlike the bare hex of import files: 10 and 0xa give the same bytes.
      data = encodeDwordNumber(args[0]);
    } else if (type == "binary") {
      regType = VELK_REG_BINARY;
      data = encodeHex(args[0]);
    } else {
      return usage();
    }
  }
  // An encoder that rejected its text leaves data empty.
  if (!data) return usage();
  Key key;
  if (const auto err = velk_reg_create_key(target.root, target.path.c_str(),
                                           VELK_KEY_READ | VELK_KEY_WRITE, key.out())) {
    return fail(keyText, err);
  }
  if (const auto err = velk_reg_set_value(key.get(), name.c_str(), regType, data->data(),
                                          static_cast<std::uint32_t>(data->size()))) {
    return fail(std::string(keyText) + " value \"" + name + "\"", err);
  }
  return kOk;
}

// name is null for a whole-tree delete; otherwise it points at the value name, where the empty
// name means the default value.
int commandDelete(const KeyArgument& target, std::string_view keyText, const std::string* name) {
  if (name == nullptr) {
    // An empty path, or one of backslashes only, would name the root itself, so a tree delete of
    // it is refused as usage.
    if (target.path.find_first_not_of('\\') == std::string::npos) return usage();
    if (const auto err = velk_reg_delete_tree(target.root, target.path.c_str())) {
      return fail(keyText, err);
    }
    return kOk;
  }
  Key key;
  if (const auto err = velk_reg_open_key(target.root, target.path.c_str(),
                                         VELK_KEY_READ | VELK_KEY_SET_VALUE, key.out())) {
    return fail(keyText, err);
  }
  if (const auto err = velk_reg_delete_value(key.get(), name->c_str())) {
    return fail(std::string(keyText) + " value \"" + *name + "\"", err);
  }
  return kOk;
}

// Subkeys come first, each followed by a backslash. Values follow in import form, so the value
// lines can go under a [KEY] line of an import file.
int commandList(const KeyArgument& target, std::string_view keyText) {
  Key key;
  if (const auto err = velk_reg_open_key(target.root, target.path.c_str(), VELK_KEY_READ, key.out())) {
    return fail(keyText, err);
  }
  // One buffer serves both loops; it starts at 256 bytes and only grows.
  std::vector<char> name(256);
  std::uint32_t index = 0;
  while (true) {
    auto size = static_cast<std::uint32_t>(name.size());
    const std::int32_t err = velk_reg_enum_key(key.get(), index, name.data(), &size);
    if (err == VELK_ERROR_NO_MORE_ITEMS) break;
    if (err == VELK_ERROR_MORE_DATA) {
      name.resize(size);  // and the same index again
      continue;
    }
    if (err != VELK_ERROR_SUCCESS) return fail(keyText, err);
    std::printf("%s\\\n", name.data());
    ++index;
  }
  // The value loop starts again at index 0, keeping the buffer as it has grown.
  index = 0;
  while (true) {
    auto size = static_cast<std::uint32_t>(name.size());
    // Only the name is enumerated; type and data are then read by name through readValue.
    std::int32_t err = velk_reg_enum_value(key.get(), index, name.data(), &size, nullptr, nullptr,
                                           nullptr);
    if (err == VELK_ERROR_NO_MORE_ITEMS) break;
    if (err == VELK_ERROR_MORE_DATA) {
      name.resize(size);
      continue;
    }
    if (err != VELK_ERROR_SUCCESS) return fail(keyText, err);
    std::uint32_t type = 0;
    Bytes data;
    if (!readValue(key.get(), name.data(), type, data, err)) return fail(keyText, err);
    std::printf("%s\n", importLine(name.data(), type, data).c_str());
    ++index;
  }
  return kOk;
}

int commandImport(const char* path) {
  // Binary mode leaves CRLF line ends as they are; parseImport removes the CR itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "velkreg: cannot read %s\n", path);
    return kFailed;
  }
  std::vector<ImportKey> keys;
  std::string error;
  if (!parseImport(in, keys, error)) {
    std::fprintf(stderr, "velkreg: %s: %s; nothing written\n", path, error.c_str());
    return kFailed;
  }
  // Every key and value in one batch: checked as a whole, then written in
  // one transaction, so the file is imported whole or not at all.
  std::vector<VELK_REG_WRITE> writes;
  std::vector<std::string> what;
  for (const auto& k : keys) {
    // An entry with no name, type or data stands for the key itself, so a key with no values is
    // still created. The entries point into keys, which stays unchanged until the batch is done.
    writes.push_back({k.key.root, k.key.path.c_str(), nullptr, 0, nullptr, 0});
    // what runs parallel to writes, one message per entry, so the failing index can be named.
    what.push_back(k.text);
    for (const auto& v : k.values) {
      writes.push_back({k.key.root, k.key.path.c_str(), v.name.c_str(), v.type, v.data.data(),
                        static_cast<std::uint32_t>(v.data.size())});
      what.push_back(k.text + " value \"" + v.name + "\"");
    }
  }
  std::uint32_t failed = 0;
  if (const auto err = velk_reg_write_all(writes.data(), static_cast<std::uint32_t>(writes.size()),
                                          &failed)) {
    // An index outside what falls back to the file path. For one key A with one value x, writes is
    // [A, A value x], and failed 1 names A value "x".
    const std::string where = failed < what.size() ? what[failed] : std::string(path);
    std::fprintf(stderr, "velkreg: %s: %s (%d); nothing written\n", where.c_str(), describe(err),
                 static_cast<int>(err));
    return kFailed;
  }
  return kOk;
}

// args excludes the program name. Each command checks its own argument count and falls back to
// usage otherwise.
int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  if (args.empty()) return usage();
  const std::string& command = args[0];
  if (command == "import") {
    // import takes a file, not a key, so it is handled before the key argument is parsed.
    return args.size() == 2 ? commandImport(args[1].c_str()) : usage();
  }
  if (args.size() < 2) return usage();
  KeyArgument target;
  if (!parseKeyArgument(args[1], target)) return usage();
  const std::string& keyText = args[1];
  // get KEY reads the default value; get KEY NAME reads NAME.
  if (command == "get" && args.size() <= 3) {
    return commandGet(target, keyText, args.size() == 3 ? valueName(args[2]) : std::string());
  }
  if (command == "set" && args.size() >= 4) {
    // Everything after TYPE is DATA. set KEY NAME TYPE alone gives an empty list, which only
    // multi_sz accepts.
    const std::vector<std::string> data(args.begin() + 4, args.end());
    return commandSet(target, keyText, valueName(args[2]), args[3], data);
  }
  if (command == "delete" && args.size() <= 3) {
    const std::string name = args.size() == 3 ? valueName(args[2]) : std::string();
    // Without NAME, the null pointer selects the tree delete; with NAME, even @, a single value is
    // deleted.
    return commandDelete(target, keyText, args.size() == 3 ? &name : nullptr);
  }
  if (command == "list" && args.size() == 2) return commandList(target, keyText);
  return usage();
}

}  // namespace
}  // namespace velkreg

int main(int argc, char** argv) {
  // When this yields a status, that status ends the program.
  if (const auto answered = velk::terminal::AnswerHelpOrVersion(argc, argv, "velkreg", velkreg::kUsageText)) {
    return *answered;
  }
  try {
    return velkreg::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkreg: %s\n", e.what());
    return 1;
  }
}
