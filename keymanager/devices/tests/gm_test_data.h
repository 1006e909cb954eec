// Test data shared by the token's message tests: the SM2 signer id, a byte
// pattern, in-memory streams read back whole and the log files of a run.
#ifndef TESSMOOR_DEVICES_TESTS_GM_TEST_DATA_H
#define TESSMOOR_DEVICES_TESTS_GM_TEST_DATA_H

#include "foundation/testkit/log_text.h"
#include "foundation/testkit/openssl_cli.h"
#include "velk/com_ptr.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

namespace tessmoor::testing {

// The default SM2 signer id.
inline constexpr char kId[] = "1234567812345678";
inline const std::span<const uint8_t> kIdBytes(reinterpret_cast<const uint8_t*>(kId), 16);

// `n` bytes that change from one to the next by `step`.
inline testkit::Bytes Pattern(size_t n, uint8_t seed, unsigned step = 13) {
  testkit::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * step + seed);
  return b;
}

inline velk::ComPtr<IStream> NewStream() {
  velk::ComPtr<IStream> s;
  CreateStreamOnHGlobal(nullptr, TRUE, s.put());
  return s;
}

inline testkit::Bytes StreamBytes(IStream* s) {
  STATSTG stat{};
  s->Stat(&stat, STATFLAG_NONAME);
  testkit::Bytes out(stat.cbSize.QuadPart);
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG read = 0;
  s->Read(out.data(), static_cast<ULONG>(out.size()), &read);
  out.resize(read);
  return out;
}

// All ".log" files below `root`, one after another.
inline std::string LogFilesUnder(const std::filesystem::path& root) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

}  // namespace tessmoor::testing

#endif
