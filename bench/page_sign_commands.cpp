// page_sign_commands: how many card commands one page signature sends.
//
// The device object of a page session signs on an emulated token that the
// process's device manager lists, as in the device object tests: RSA
// through the token's CSP on the PKCS#11 side (the CSP's PIN dialog
// answered by the scripted dialog library), SM2 on the SKF side (the key
// manager's PIN dialog answered by the scripted prompter, or a VerifyPIN
// just before). The reader's exchange trace counts the commands that reach
// the card during the Sign call alone, one line "> ..." each; the table
// printed at the end gives the count per signature, and with
// CARD_COMMANDS_INS set the instruction byte of each command too.
//
// Run by hand from the build folder (HKLM must be writable, so as root):
//   cmake --build build --target page_sign_commands
//   LD_LIBRARY_PATH=build/lib/pcsc-sim build/bench/page_sign_commands
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sign_fixture.h"

namespace {

using namespace device_test;

class PageSignCommands : public DeviceRsaSignTest {
 protected:
  struct Row {
    std::string what;
    long commands = 0;
    HRESULT hr = S_OK;
    std::string ins;
  };

  // Runs `call` with an empty trace and records the commands it sent.
  void Count(const std::string& what, const std::function<HRESULT()>& call) {
    sim_.enableTrace(kReader);
    Row row;
    row.what = what;
    row.hr = call();
    for (const tokensim::testkit::TraceLine& line : sim_.trace(kReader)) {
      if (line.direction != '>') continue;
      ++row.commands;
      if (line.bytes.size() < 2) continue;
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", line.bytes[1]);
      row.ins += hex;
    }
    std::filesystem::remove(sim_.dir() / (kReader + ".trace"));
    rows_.push_back(row);
  }

  void Print() const {
    const bool ins = std::getenv("CARD_COMMANDS_INS") != nullptr;
    std::printf("| page signature | card commands |\n|---|---|\n");
    for (const Row& r : rows_) {
      std::printf("| %s | %ld%s |\n", r.what.c_str(), r.commands,
                  r.hr == S_OK ? "" : (" (failed: 0x" + Hex(r.hr) + ")").c_str());
      if (ins) std::printf("|   INS |%s |\n", r.ins.c_str());
    }
  }
  static std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<uint32_t>(hr));
    return text;
  }

  std::vector<Row> rows_;
};

TEST_F(PageSignCommands, OneSignatureEach) {
  ASSERT_NO_FATAL_FAILURE(RsaSigner("RSABOX"));
  Sm2Container("SM2BOX");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string text = "a page's text to sign";

  // Each twice: the first after the listing, the second as a page's next.
  for (const char* round : {"", " (again)"}) {
    Count(std::string("RSA, PKCS#1") + round, [&] { return Sign(1, Variant::Text(text), "", 1, 0).hr; });
    Count(std::string("RSA, PKCS#7 with content and certificate") + round,
          [&] { return Sign(1, Variant::Text(text), "", 2, VELK_SIGN_INCLUDE_CERT | VELK_SIGNATTACH_MSG).hr; });
    Count(std::string("SM2, DER, the key manager's PIN dialog") + round, [&] {
      AnswerPins(1);
      return Sign(2, Variant::Text(text), kSm2Id, 4, 0).hr;
    });
    ASSERT_EQ(Call(device_.get(), u"VerifyPIN", {Variant::UInt32(1), Variant::Text(kUserPin)}).hr, S_OK);
    Count(std::string("SM2, DER, after VerifyPIN") + round,
          [&] { return Sign(2, Variant::Text(text), kSm2Id, 4, 0).hr; });
  }
  Print();
  for (const Row& r : rows_) EXPECT_EQ(r.hr, S_OK) << r.what;
}

}  // namespace
