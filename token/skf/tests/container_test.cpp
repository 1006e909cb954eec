// Containers and certificates through libpemberx.so on an emulated token:
// create, open, close, list, type, information, delete, certificate import
// and export, name bounds and NULL arguments, the host-wide count of
// changes.
#include "token_session.h"

#include "velk/platform.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using skftest::Bytes;
using skftest::Instructions;
using skftest::kUserPin;

// Gives the C-style entry points a mutable char* over the string's own buffer. The pointer is
// valid only while `s` lives, which for a temporary argument such as Text("first") lasts until the
// end of the full call expression.
char* Text(const std::string& s) { return const_cast<char*>(s.c_str()); }

// Fixture whose tests start with an application on the session's token and the user PIN verified,
// so the card's check for creating and deleting containers passes. The application handle is
// closed in TearDown before the base session is torn down.
class Containers : public skftest::TokenSession {
 protected:
  void SetUp() override {
    TokenSession::SetUp();
    app_ = CreateApp("VELK_APP", SECURE_ANYONE_ACCOUNT);
    ASSERT_NE(app_, nullptr);
    // 0x9000 is the success status word; the container tests that create or delete depend on this
    // verified user PIN.
    ASSERT_EQ(VerifyPin("VELK_APP", USER_TYPE, kUserPin), 0x9000u);
  }
  void TearDown() override {
    // Guarded so that a SetUp that failed before the application was created does not close a null
    // handle.
    if (app_ != nullptr) {
      EXPECT_EQ(SKF_CloseApplication(app_), SAR_OK);
    }
    TokenSession::TearDown();
  }
  HAPPLICATION app_ = nullptr;
};

// Deterministic certificate bytes: byte i is (seed + 13*i) mod 256. Seed 1 gives 1, 14, 27, …, and
// at i = 20 the value 261 wraps to 5. Different seeds keep the signing and exchange certificates
// distinguishable.
Bytes Certificate(std::size_t size, std::uint8_t seed) {
  Bytes cert(size);
  for (std::size_t i = 0; i < size; ++i) cert[i] = static_cast<std::uint8_t>(seed + i * 13);
  return cert;
}

TEST_F(Containers, CreateOpenListDescribeCloseAndDelete) {
  StartTrace();
  HCONTAINER created = nullptr;
  // The trace begun just before this create records the commands it sends.
  ASSERT_EQ(SKF_CreateContainer(app_, Text("first"), &created), SAR_OK);
  EXPECT_EQ(Instructions(Sent()), (std::vector<std::uint8_t>{0x40, 0x42}));  // created, then opened
  HCONTAINER second = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app_, Text("second"), &second), SAR_OK);

  // Filled with '#' so the test can see where the library stopped writing.
  std::string list(64, '#');
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumContainer(app_, nullptr, &size), SAR_OK);
  // With a null buffer the call reports the size of the NUL-separated list: "first\0" (6) +
  // "second\0" (7) + the closing NUL (1) = 14 bytes.
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(SKF_EnumContainer(app_, list.data(), &size), SAR_OK);
  // Fifteen bytes are compared: the 14 written ones plus one '#' that proves nothing was written
  // past the reported size.
  EXPECT_EQ(list.substr(0, 15), std::string("first\0second\0\0#", 15));

  // An empty container has no key pair: the card's type byte, not 1 or 2.
  ULONG type = 0xDEAD;
  EXPECT_EQ(SKF_GetContainerType(created, &type), SAR_OK);
  EXPECT_EQ(type, 0u);
  Bytes info(16, 0xEE);
  // The record is 11 bytes, all zero for a container without keys or certificates; byte 11 keeps
  // its 0xEE fill, so nothing past the record is written.
  EXPECT_EQ(SKF_GetContainerInfo(created, info.data()), SAR_OK);
  EXPECT_EQ(Bytes(info.begin(), info.begin() + 11), Bytes(11, 0));
  EXPECT_EQ(info[11], 0xEE);

  // Opening names the same container on the card as creating did.
  HCONTAINER opened = nullptr;
  StartTrace();
  ASSERT_EQ(SKF_OpenContainer(app_, Text("second"), &opened), SAR_OK);
  EXPECT_NE(Log().find("[SKF_OpenContainer. containtername second]"), std::string::npos);
  ASSERT_EQ(SKF_CloseContainer(opened), SAR_OK);
  ASSERT_EQ(SKF_CloseContainer(second), SAR_OK);
  const std::vector<Bytes> sent = Sent();
  // The trace holds exactly one open (0x42) and two closes (0x44), one for each handle.
  ASSERT_EQ(Instructions(sent), (std::vector<std::uint8_t>{0x42, 0x44, 0x44}));
  EXPECT_EQ(sent[1], sent[2]);  // both closes carry the same Ref4
  EXPECT_EQ(SKF_GetContainerType(opened, &type), SAR_INVALIDHANDLEERR);  // freed

  // Deleting "first" while its `created` handle is still open.
  EXPECT_EQ(SKF_DeleteContainer(app_, Text("first")), SAR_OK);
  EXPECT_NE(Log().find("[SKF_DeleteContainer containername first]"), std::string::npos);
  // The record outlives the container; the card no longer knows it.
  EXPECT_EQ(SKF_GetContainerType(created, &type), SAR_CONTAINER_ERR);
  // The handle of a deleted container can still be closed.
  EXPECT_EQ(SKF_CloseContainer(created), SAR_OK);
  // Deleting a name that is already gone is a container error, not success.
  EXPECT_EQ(SKF_DeleteContainer(app_, Text("first")), SAR_CONTAINER_ERR);

  // A non-null sentinel shows that a failing open or create leaves the caller's handle unwritten.
  HCONTAINER untouched = reinterpret_cast<HCONTAINER>(0x1);
  HCONTAINER missing = untouched;
  EXPECT_EQ(SKF_OpenContainer(app_, Text("first"), &missing), SAR_CONTAINER_ERR);
  EXPECT_EQ(missing, untouched);
  // Creating a name that already exists fails with the create error, not the plain container
  // error.
  EXPECT_EQ(SKF_CreateContainer(app_, Text("second"), &missing), SAR_CREATE_CONTAINER_ERR);
  EXPECT_EQ(missing, untouched);
  EXPECT_EQ(SKF_EnumContainer(app_, list.data(), &size), SAR_OK);
  // Only "second" remains: 6 bytes of name, its NUL and the closing NUL = 8 bytes.
  EXPECT_EQ(list.substr(0, 8), std::string("second\0\0", 8));
}

TEST_F(Containers, CreatingAndDeletingNeedTheUserPin) {
  HCONTAINER c = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app_, Text("kept"), &c), SAR_OK);
  ASSERT_EQ(SKF_CloseContainer(c), SAR_OK);
  // Drops the verified PIN, so the calls below see the application logged out.
  ClearSecureState("VELK_APP");
  c = nullptr;
  EXPECT_EQ(SKF_CreateContainer(app_, Text("new"), &c), SAR_USER_NOT_LOGGED_IN);
  // A refused create leaves the out handle as it was.
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(SKF_DeleteContainer(app_, Text("kept")), SAR_USER_NOT_LOGGED_IN);
  // Opening and reading need nothing.
  ASSERT_EQ(SKF_OpenContainer(app_, Text("kept"), &c), SAR_OK);
  ULONG type = 0xDEAD;
  EXPECT_EQ(SKF_GetContainerType(c, &type), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(c), SAR_OK);
}

TEST_F(Containers, CertificatesOfBothKeyPairs) {
  HCONTAINER c = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app_, Text("certs"), &c), SAR_OK);
  const Bytes signing = Certificate(1000, 1);
  // 4087 bytes is the largest import accepted; 4088 is refused further down.
  const Bytes exchange = Certificate(4087, 2);

  StartTrace();
  ASSERT_EQ(SKF_ImportCertificate(c, TRUE, const_cast<BYTE*>(signing.data()), 1000), SAR_OK);
  std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 7),
            (Bytes{0x80, 0x4C, 0x00, 0x00, 0x00, 0x03, 0xF1}));  // Lc 1009
  // Bytes 7 to 10 carry the container's Ref4, followed by the flag byte.
  EXPECT_EQ(sent[0][7 + 4], 0x01);  // signing flag after Ref4
  // Bytes 12 to 15 are the certificate length, little-endian: E8 03 00 00 = 1000. With 4 bytes of
  // Ref4, the flag byte and these 4 bytes, Lc = 1000 + 9 = 1009 = 0x03F1.
  EXPECT_EQ(Bytes(sent[0].begin() + 12, sent[0].begin() + 16), (Bytes{0xE8, 0x03, 0x00, 0x00}));
  ASSERT_EQ(SKF_ImportCertificate(c, FALSE, const_cast<BYTE*>(exchange.data()), 4087), SAR_OK);

  // Each certificate is read back by the flag it was imported with: TRUE for the signing pair,
  // FALSE for the exchange pair.
  for (const auto& [flag, expected] : {std::pair{TRUE, signing}, std::pair{FALSE, exchange}}) {
    SCOPED_TRACE(flag);
    ULONG len = 0;
    StartTrace();
    ASSERT_EQ(SKF_ExportCertificate(c, flag, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, expected.size());
    EXPECT_EQ(Sent().size(), 1u);  // the card is asked for the length too
    // One byte longer than the certificate and filled with 0xEE, to prove the export writes
    // exactly `len` bytes.
    Bytes out(len + 1, 0xEE);
    ASSERT_EQ(SKF_ExportCertificate(c, flag, out.data(), &len), SAR_OK);
    EXPECT_EQ(len, expected.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expected);
    EXPECT_EQ(out[len], 0xEE);
  }
  Bytes info(11);
  // Bytes 9 and 10 of the info record flag the two certificates; both imports above set them.
  ASSERT_EQ(SKF_GetContainerInfo(c, info.data()), SAR_OK);
  EXPECT_EQ(info[9], 1);  // signing certificate present
  EXPECT_EQ(info[10], 1);  // exchange certificate present

  // A buffer smaller than the certificate: the length, nothing copied.
  Bytes small(999, 0xEE);
  ULONG len = 999;
  EXPECT_EQ(SKF_ExportCertificate(c, TRUE, small.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 1000u);
  EXPECT_EQ(small, Bytes(999, 0xEE));

  // Too long to import: refused before any command.
  const Bytes tooLong = Certificate(4088, 3);
  StartTrace();
  EXPECT_EQ(SKF_ImportCertificate(c, TRUE, const_cast<BYTE*>(tooLong.data()), 4088), SAR_INDATALENERR);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(SKF_CloseContainer(c), SAR_OK);

  // A container without certificates.
  HCONTAINER empty = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app_, Text("empty"), &empty), SAR_OK);
  // A 0xDEAD sentinel: a failed export must leave the length unwritten. Only the failure is
  // checked, not which error code.
  len = 0xDEAD;
  EXPECT_NE(SKF_ExportCertificate(empty, TRUE, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 0xDEADu);
  EXPECT_EQ(SKF_CloseContainer(empty), SAR_OK);
}

TEST_F(Containers, NamesAndNullArgumentsAreRefusedBeforeAnyCommand) {
  // 63 characters is the longest accepted name and 64 the shortest refused one, so both sides of
  // the bound are tried.
  const std::string longest(63, 'c');
  const std::string tooLong(64, 'c');
  HCONTAINER c = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app_, Text(longest), &c), SAR_OK);
  StartTrace();
  HCONTAINER out = nullptr;
  ULONG value = 0;
  BYTE byte = 0;
  // A braced list evaluates its elements left to right, so every call runs after StartTrace and
  // before the checks. Each row keeps the call's name, its actual result and its expected result.
  const std::vector<std::tuple<const char*, ULONG, ULONG>> calls = {
      {"create_64", SKF_CreateContainer(app_, Text(tooLong), &out), SAR_INDATALENERR},
      {"create_empty", SKF_CreateContainer(app_, Text(""), &out), SAR_INDATALENERR},
      {"open_64", SKF_OpenContainer(app_, Text(tooLong), &out), SAR_INDATALENERR},
      {"delete_64", SKF_DeleteContainer(app_, Text(tooLong)), SAR_INDATALENERR},
      {"create_no_name", SKF_CreateContainer(app_, nullptr, &out), SAR_INVALIDPARAMERR},
      {"create_no_out", SKF_CreateContainer(app_, Text("x"), nullptr), SAR_INVALIDPARAMERR},
      {"open_no_name", SKF_OpenContainer(app_, nullptr, &out), SAR_INVALIDPARAMERR},
      {"open_no_out", SKF_OpenContainer(app_, Text(longest), nullptr), SAR_INVALIDPARAMERR},
      {"delete_no_name", SKF_DeleteContainer(app_, nullptr), SAR_INVALIDPARAMERR},
      {"enum_no_size", SKF_EnumContainer(app_, nullptr, nullptr), SAR_INVALIDPARAMERR},
      {"type_no_out", SKF_GetContainerType(c, nullptr), SAR_INVALIDPARAMERR},
      {"info_no_out", SKF_GetContainerInfo(c, nullptr), SAR_INVALIDPARAMERR},
      {"import_no_cert", SKF_ImportCertificate(c, TRUE, nullptr, 10), SAR_INVALIDPARAMERR},
      {"export_no_length", SKF_ExportCertificate(c, TRUE, &byte, nullptr), SAR_INVALIDPARAMERR},
  };
  for (const auto& [name, result, expected] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result, expected);
  }
  // None of the refused creates or opens wrote to `out`.
  EXPECT_EQ(out, nullptr);
  // The empty trace shows that all these refusals happen in the library, before any command is
  // sent.
  EXPECT_TRUE(Sent().empty());
  (void)value;
  // The longest name is kept whole in the record: commands through it work.
  EXPECT_EQ(SKF_GetContainerType(c, &value), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(c), SAR_OK);
}

// Every call that changes an application's containers or files moves the
// host-wide change stamp other processes read, whatever its result (a
// failed call may have changed the card); calls that only read, and calls
// refused before the card is reached, leave it.
TEST_F(Containers, ChangingCallsMoveTheHostWideStamp) {
  HCONTAINER c = nullptr;
  Bytes cert = Certificate(200, 3);
  Bytes out(2048);
  ULONG length = 0;
  // Receives the generated public key; only the call's result matters here.
  ECCPUBLICKEYBLOB blob{};
  std::string list(256, '\0');
  Bytes data(8, 0x5A);
  char name[] = "counted";
  // The steps share state and depend on their order. CreateContainer fills `c` for the key,
  // certificate and close steps, and the file steps create, write, read and delete the same name
  // before the container is deleted.
  const struct {
    const char* call;
    ULONG result;
    std::uint64_t added;
    std::function<ULONG()> run;
  } cases[] = {
      {"CreateContainer", SAR_OK, 1, [&] { return SKF_CreateContainer(app_, name, &c); }},
      {"EnumContainer", SAR_OK, 0,
       [&] {
         // Reset before each reading call, because the previous call overwrote it with a returned
         // length.
         length = 256;
         return SKF_EnumContainer(app_, list.data(), &length);
       }},
      {"GenECCKeyPair", SAR_OK, 1, [&] { return SKF_GenECCKeyPair(c, SGD_SM2_1, &blob); }},
      {"ImportCertificate", SAR_OK, 1,
       [&] { return SKF_ImportCertificate(c, TRUE, cert.data(), 200); }},
      {"ImportCertificate without data", SAR_INVALIDPARAMERR, 1,
       [&] { return SKF_ImportCertificate(c, TRUE, nullptr, 200); }},
      {"ImportCertificate without handle", SAR_INVALIDHANDLEERR, 0,
       [&] { return SKF_ImportCertificate(nullptr, TRUE, cert.data(), 200); }},
      {"ExportCertificate", SAR_OK, 0,
       [&] {
         length = 2048;
         return SKF_ExportCertificate(c, TRUE, out.data(), &length);
       }},
      {"CreateFile", SAR_OK, 1,
       [&] { return SKF_CreateFile(app_, name, 8, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT); }},
      {"WriteFile", SAR_OK, 1, [&] { return SKF_WriteFile(app_, name, 0, data.data(), 8); }},
      {"ReadFile", SAR_OK, 0,
       [&] {
         length = 8;
         return SKF_ReadFile(app_, name, 0, 8, out.data(), &length);
       }},
      {"DeleteFile", SAR_OK, 1, [&] { return SKF_DeleteFile(app_, name); }},
      {"CloseContainer", SAR_OK, 0, [&] { return SKF_CloseContainer(c); }},
      {"DeleteContainer", SAR_OK, 1, [&] { return SKF_DeleteContainer(app_, name); }},
  };
  // Walked front to back because the steps depend on one another, so a failing step can spoil the
  // later ones.
  for (const auto& step : cases) {
    SCOPED_TRACE(step.call);
    // The stamp of a change this recent reads as changed at every read: a
    // step is judged against a settled one.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The stamp is read by name from the shared host-wide counter.
    const std::uint64_t before = velk_shared_counter_read("PEMBERXCHANGES");
    EXPECT_EQ(step.run(), step.result);
    // Only whether the stamp moved is checked, not by how much: added == 1 requires a change and
    // added == 0 requires none.
    EXPECT_EQ(velk_shared_counter_read("PEMBERXCHANGES") != before, step.added == 1);
  }
}

}  // namespace
