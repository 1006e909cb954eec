// Test stand-in for another maker's serial-number library (never shipped).
// Answers come from $VELK_SERIAL_HELPER_FILE: lines "name<TAB>serial", or a
// first line "!connect-fail", "!null-handle", "!read-fail" or "!long" (64
// bytes written, 100 reported). Calls, load and unload are appended to
// $VELK_SERIAL_HELPER_LOG. Built a second time without HSReadDSN.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Does nothing without the variable; otherwise appends one line, opening the file anew for each.
void Log(const std::string& line) {
  const char* path = std::getenv("VELK_SERIAL_HELPER_LOG");
  if (path == nullptr) return;
  std::ofstream(path, std::ios::app) << line << '\n';
}

// Read afresh on every call, so a test may change the answers between calls. No variable or no
// file gives empty text, which matches no marker and no name.
std::string Answers() {
  const char* path = std::getenv("VELK_SERIAL_HELPER_FILE");
  if (path == nullptr) return {};
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Starts(const std::string& text, const char* marker) { return text.rfind(marker, 0) == 0; }

struct Connection {
  std::string name;
};

// Run when the library is loaded and unloaded, so the log shows whether and when a caller released
// it.
__attribute__((constructor)) void OnLoad() { Log("load"); }
__attribute__((destructor)) void OnUnload() { Log("unload"); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t HSConnectDev(const char* name, void** handle) {
  Log(std::string("connect ") + (name ? name : "(null)"));
  const std::string answers = Answers();
  // Markers count only at the very start of the file; a failing connect leaves *handle unwritten.
  if (Starts(answers, "!connect-fail")) return 0x10;
  if (Starts(answers, "!null-handle")) {
    *handle = nullptr;
    return 0;
  }
  *handle = new Connection{name};
  return 0;
}

__attribute__((visibility("default"))) uint32_t HSDisconnectDev(void* handle) {
  Log("disconnect");
  delete static_cast<Connection*>(handle);
  return 0;
}

#ifndef SERIAL_HELPER_WITHOUT_READ
// On entry *length is the buffer's capacity, and on success it is the serial's size; a serial
// longer than the capacity gives 0x12 with nothing written.
__attribute__((visibility("default"))) uint32_t HSReadDSN(void* handle, uint8_t* out,
                                                          uint32_t* length) {
  Log("read");
  const std::string answers = Answers();
  if (Starts(answers, "!read-fail")) return 0x11;
  if (Starts(answers, "!long")) {
    std::memset(out, 'L', 64);
    *length = 100;
    return 0;
  }
  const std::string& name = static_cast<Connection*>(handle)->name;
  size_t pos = 0;
  while (pos < answers.size()) {
    size_t end = answers.find('\n', pos);
    if (end == std::string::npos) end = answers.size();
    const std::string line = answers.substr(pos, end - pos);
    const size_t tab = line.find('\t');
    // The first line whose text before the tab equals the connected name wins. Lines without a tab
    // are skipped, and a '\r' before the newline stays in the serial.
    if (tab != std::string::npos && line.substr(0, tab) == name) {
      const std::string serial = line.substr(tab + 1);
      if (serial.size() > *length) return 0x12;
      std::memcpy(out, serial.data(), serial.size());
      *length = static_cast<uint32_t>(serial.size());
      return 0;
    }
    pos = end + 1;
  }
  return 0x13;
}
#endif

}  // extern "C"
