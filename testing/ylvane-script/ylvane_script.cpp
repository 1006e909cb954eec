// Scripted dialogs in place of libylvane.so, for tests of the engine: the
// four KivToken... functions answer from the script file named by
// $VELK_YLVANE_SCRIPT, one line per dialog (consumed as used, so any process
// sees the rest):
//   select N      the token list: entry N chosen
//   pin P         the PIN dialog: P entered
//   yes | no      the wrong-PIN question
//   ok            a message with only OK
//   cancel        any dialog cancelled
//   hold FILE     creates FILE and waits until the test removes it, then
//                 answers with the next line
// No line left: cancel. Every call is appended to $VELK_YLVANE_TRANSCRIPT:
//   SelectLabel <count> <label>|<label>...   GetUserPin   PrintStatus 0x63C3
//   Processing <done>
// followed by " -> <answer used>".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define YLVANE_SCRIPT_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kCancel = 0x0A000001;  // SAR_FAIL

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Takes the first line of the script, writing the rest back whole.
std::string NextLine() {
  const std::string path = Env("VELK_YLVANE_SCRIPT");
  if (path.empty()) return "";
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  if (lines.empty()) return "";
  const std::string first = lines.front();
  const std::string temporary = path + ".next";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (std::size_t i = 1; i < lines.size(); ++i) out << lines[i] << '\n';
  }
  std::filesystem::rename(temporary, path);
  return first;
}

// The answer for this call, after any holds.
std::string NextAnswer(std::string& used) {
  for (;;) {
    const std::string line = NextLine();
    if (line.rfind("hold ", 0) != 0) {
      used += line.empty() ? "(none)" : line;
      return line;
    }
    const std::filesystem::path file = line.substr(5);
    { std::ofstream marker(file); }
    used += line + "; ";
    while (std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Record(const std::string& call, const std::string& used) {
  const std::string path = Env("VELK_YLVANE_TRANSCRIPT");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << call << " -> " << used << '\n';
}

bool Word(const std::string& line, const char* word, std::string* rest = nullptr) {
  const std::size_t length = std::strlen(word);
  if (line.compare(0, length, word) != 0) return false;
  if (line.size() == length) return rest == nullptr;
  if (line[length] != ' ' || rest == nullptr) return false;
  *rest = line.substr(length + 1);
  return true;
}

}  // namespace

YLVANE_SCRIPT_API std::uint32_t KivTokenSelectLabel(char** labels, std::int32_t count,
                                                    std::int32_t* index) {
  std::ostringstream call;
  call << "SelectLabel " << count << ' ';
  for (std::int32_t i = 0; i < count; ++i) call << (i ? "|" : "") << labels[i];
  std::string used;
  const std::string answer = NextAnswer(used);
  std::string value;
  std::uint32_t result = kCancel;
  if (Word(answer, "select", &value)) {
    *index = std::atoi(value.c_str());
    result = kOk;
  }
  Record(call.str(), used);
  return result;
}

YLVANE_SCRIPT_API std::uint32_t KivTokenGetUserPin(std::uint8_t* pin, std::int32_t* length) {
  std::string used;
  const std::string answer = NextAnswer(used);
  std::string value;
  std::uint32_t result = kCancel;
  if (Word(answer, "pin", &value)) {
    std::memcpy(pin, value.c_str(), value.size() + 1);
    *length = static_cast<std::int32_t>(value.size());
    result = kOk;
    used = "pin";  // the PIN itself is not recorded
  }
  Record("GetUserPin", used);
  return result;
}

YLVANE_SCRIPT_API std::uint32_t KivTokenProcessing(std::int32_t done) {
  Record("Processing " + std::to_string(done), "");
  return kOk;
}

YLVANE_SCRIPT_API std::uint32_t KivTokenPrintStatus(std::int32_t status) {
  char call[32];
  std::snprintf(call, sizeof call, "PrintStatus 0x%X", static_cast<unsigned>(status));
  std::string used;
  const std::string answer = NextAnswer(used);
  // Yes to the wrong-PIN question asks for the PIN again (SAR_FAIL); every
  // other answer closes the message with 0.
  const bool question = (status & 0xFFF0) == 0x63C0 && status != 0x63C0;
  const std::uint32_t result = question && Word(answer, "yes") ? kCancel : kOk;
  Record(call, used);
  return result;
}
