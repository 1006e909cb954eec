// Test stand-in for a partial SKF library (never shipped): device listing
// and events only, answered from $VELK_SKF_SCRIPT, one instruction a line:
//   enum <reported length> <hex bytes>   SKF_EnumDev's answer (bytes as given)
//   enum-fail <hex result>
//   event <type> <hex bytes>             one SKF_WaitForDevEvent answer
//   wait-fail <hex result>               one failing wait
//   contype <n>                          SKF_GetConProperty's type (else 2)
//   manufacturer <text>                  SKF_GetDevInfo fills the whole
//                                        record with 'I' and puts the text,
//                                        unterminated, at the manufacturer
// SKF_ConnectDev connects every name but those starting with "BAD".
// Waits take the event lines in order; with none left a wait blocks until
// the script grows. It exports SKF_GetConProperty but not
// SKF_GetContainerType, and has no cancel. Calls go to $VELK_SKF_SCRIPT_LOG.
#include <skf/skf.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ULONG = uint32_t;

void Log(const std::string& line) {
  const char* path = std::getenv("VELK_SKF_SCRIPT_LOG");
  if (path == nullptr) return;
  std::ofstream(path, std::ios::app) << line << '\n';
}

std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  const char* path = std::getenv("VELK_SKF_SCRIPT");
  if (path == nullptr) return lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

bool IsWaitLine(const std::string& line) {
  return line.rfind("event ", 0) == 0 || line.rfind("wait-fail ", 0) == 0;
}

size_t g_waitsTaken = 0;  // waits answered so far in this process

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ULONG SKF_EnumDev(BOOL, LPSTR names, ULONG* size) {
  Log("enum");
  for (const std::string& line : Lines()) {
    std::istringstream in(line);
    std::string word, hex;
    in >> word;
    if (word == "enum-fail") {
      in >> hex;
      return static_cast<ULONG>(std::stoul(hex, nullptr, 16));
    }
    if (word != "enum") continue;
    ULONG reported = 0;
    in >> reported >> hex;
    const std::string bytes = Bytes(hex);
    if (names != nullptr) std::memcpy(names, bytes.data(), std::min<size_t>(bytes.size(), *size));
    *size = reported;
    return 0;
  }
  *size = 0;
  return 0;
}

__attribute__((visibility("default"))) ULONG SKF_WaitForDevEvent(LPSTR name, ULONG* length,
                                                                 ULONG* event) {
  Log("wait");
  for (;;) {
    size_t seen = 0;
    for (const std::string& line : Lines()) {
      if (!IsWaitLine(line)) continue;
      if (seen++ < g_waitsTaken) continue;
      ++g_waitsTaken;
      Log("wait-return");
      std::istringstream in(line);
      std::string word, hex;
      in >> word;
      if (word == "wait-fail") {
        in >> hex;
        return static_cast<ULONG>(std::stoul(hex, nullptr, 16));
      }
      ULONG type = 0;
      in >> type >> hex;
      const std::string bytes = Bytes(hex);
      const size_t n = std::min<size_t>(bytes.size(), *length);
      std::memcpy(name, bytes.data(), n);  // exactly these bytes, nothing more
      *length = static_cast<ULONG>(n);
      *event = type;
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

__attribute__((visibility("default"))) ULONG SKF_ConnectDev(LPSTR name, DEVHANDLE* device) {
  Log(std::string("connect ") + name);
  if (std::strncmp(name, "BAD", 3) == 0) return 0x0A000023;  // SAR_DEVICE_REMOVED
  static int handle;
  *device = &handle;
  return 0;
}

__attribute__((visibility("default"))) ULONG SKF_DisConnectDev(DEVHANDLE) {
  Log("disconnect");
  return 0;
}

__attribute__((visibility("default"))) ULONG SKF_GetConProperty(HCONTAINER, ULONG* type) {
  Log("GetConProperty");
  *type = 2;
  for (const std::string& line : Lines()) {
    if (line.rfind("contype ", 0) == 0) *type = static_cast<ULONG>(std::stoul(line.substr(8)));
  }
  return 0;
}

__attribute__((visibility("default"))) ULONG SKF_GetDevInfo(DEVHANDLE, DEVINFO* record) {
  Log("GetDevInfo");
  auto* info = reinterpret_cast<unsigned char*>(record);
  std::memset(info, 'I', sizeof(DEVINFO));
  for (const std::string& line : Lines()) {
    if (line.rfind("manufacturer ", 0) != 0) continue;
    const std::string text = line.substr(13);
    std::memcpy(info + 2, text.data(), std::min<size_t>(text.size(), 64));
  }
  return 0;
}

}  // extern "C"
