// A connected emulated token for the application, file and container
// tests: the trace of what reached the card, the log, and the card-side
// steps that the tests need before the exports under test (device
// authentication and PIN verification, done here with raw commands so
// that nothing of the library under test computes them).
#pragma once

#include "skf/skf.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace skftest {

using Bytes = std::vector<std::uint8_t>;
const std::string kReader(tokensim::testkit::kTokenReader);
inline constexpr char kAdminPin[] = "AdminPin#77";
inline constexpr char kUserPin[] = "UserPin#42";

using tokensim::testkit::Sm4Ecb;

class TokenSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sim_.root() / "c" / "kivlog");
    sim_.insert(kReader);
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(kReader.c_str()), &dev_), SAR_OK);
  }
  void TearDown() override {
    CloseOwned();
    if (dev_ != nullptr) {
      EXPECT_EQ(SKF_DisConnectDev(dev_), SAR_OK);
    }
  }

  // Key, MAC and hash handles that the test leaves open: closed before the
  // device goes (a record outlives its device only as a leak).
  HANDLE Own(HANDLE h) {
    if (h != nullptr) owned_.push_back(h);
    return h;
  }
  // Closes them; one the test closed already is refused and skipped.
  void CloseOwned() {
    for (HANDLE h : owned_) SKF_CloseHandle(h);
    owned_.clear();
  }

  // A raw command; the answer data, and the status word into `sw`.
  Bytes Raw(Bytes command, std::uint32_t& sw) {
    Bytes answer(16384);
    ULONG len = static_cast<ULONG>(answer.size());
    SKF_Transmit(dev_, command.data(), static_cast<ULONG>(command.size()), answer.data(), &len);
    sw = (answer[len] << 8) | answer[len + 1];
    answer.resize(len);
    return answer;
  }
  Bytes Challenge() {
    std::uint32_t sw = 0;
    Bytes challenge = Raw({0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08}, sw);
    EXPECT_EQ(sw, 0x9000u);
    return challenge;
  }
  // Device authentication with the factory key.
  void DevAuth() {
    Bytes block = Challenge();
    block.resize(16, 0);
    const Bytes cryptogram = Sm4Ecb(tokensim::kDefaultDevKey, block);
    Bytes command = {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10};
    command.insert(command.end(), cryptogram.begin(), cryptogram.end());
    std::uint32_t sw = 0;
    Raw(command, sw);
    ASSERT_EQ(sw, 0x9000u);
  }
  // Ends the device authentication: a wrong cryptogram.
  void EndDevAuth() {
    Challenge();
    Bytes command = {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10};
    command.resize(command.size() + 16, 0x5A);
    std::uint32_t sw = 0;
    Raw(command, sw);
    ASSERT_EQ(sw & 0xFFF0u, 0x63C0u);
  }
  // The card forgets the application's verified PINs.
  void ClearSecureState(const std::string& app) {
    const std::array<std::uint8_t, 2> id = AppIdOf(app);
    std::uint32_t sw = 0;
    Raw({0x80, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x02, id[0], id[1]}, sw);
    ASSERT_EQ(sw, 0x9000u);
  }
  // The application's identifier, from a raw open.
  std::array<std::uint8_t, 2> AppIdOf(const std::string& name) {
    Bytes command = {0x80, 0x26, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(name.size())};
    command.insert(command.end(), name.begin(), name.end());
    command.insert(command.end(), {0x00, 0x0A});
    std::uint32_t sw = 0;
    const Bytes answer = Raw(command, sw);
    EXPECT_EQ(sw, 0x9000u);
    EXPECT_EQ(answer.size(), 10u);
    return answer.size() == 10 ? std::array<std::uint8_t, 2>{answer[8], answer[9]}
                               : std::array<std::uint8_t, 2>{};
  }
  // Verifies a PIN by the challenge scheme; the status word.
  std::uint32_t VerifyPin(const std::string& app, std::uint8_t type, const std::string& pin) {
    const std::array<std::uint8_t, 2> id = AppIdOf(app);
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), digest.data());
    std::array<std::uint8_t, 16> key{};
    std::copy_n(digest.begin(), 16, key.begin());
    Bytes block = {0x08, 0x00};
    const Bytes challenge = Challenge();
    block.insert(block.end(), challenge.begin(), challenge.end());
    block.push_back(0x80);
    block.resize(16, 0);
    const Bytes encrypted = Sm4Ecb(key, block);
    Bytes command = {0x80, 0x18, 0x00, type, 0x00, 0x00, 0x12, id[0], id[1]};
    command.insert(command.end(), encrypted.begin(), encrypted.end());
    std::uint32_t sw = 0;
    Raw(command, sw);
    return sw;
  }
  // Device authentication, then "VELK_APP" created (rights to create files
  // `createRights`) and opened; the handle.
  HAPPLICATION CreateApp(const std::string& name = "VELK_APP",
                         DWORD createRights = SECURE_ANYONE_ACCOUNT) {
    DevAuth();
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev_, const_cast<char*>(name.c_str()),
                                    const_cast<char*>(kAdminPin), 15,
                                    const_cast<char*>(kUserPin), 15, createRights, &app),
              SAR_OK);
    return app;
  }

  // The commands that reached the card since the trace was (re)started.
  std::vector<Bytes> Sent() const {
    std::vector<Bytes> lines;
    for (const auto& line : sim_.trace(kReader))
      if (line.direction == '>') lines.push_back(line.bytes);
    return lines;
  }
  void StartTrace() const { sim_.enableTrace(kReader); }

  std::string Log() const {
    std::ifstream in(sim_.root() / "c" / "kivlog" / "kivskflog.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  tokensim::testkit::SimFolder sim_;
  DEVHANDLE dev_ = nullptr;
  std::vector<HANDLE> owned_;
};

// The INS byte of each command, in order.
inline std::vector<std::uint8_t> Instructions(const std::vector<Bytes>& commands) {
  std::vector<std::uint8_t> ins;
  for (const Bytes& c : commands) ins.push_back(c.size() > 1 ? c[1] : 0);
  return ins;
}

}  // namespace skftest
