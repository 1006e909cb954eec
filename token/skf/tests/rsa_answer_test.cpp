// The RSA operations against a scripted card: the exact command bytes, the
// records filled from answers, the status-word tables, and answers that
// the emulated token never gives (short, long, of the wrong type), which
// must not reach the caller's buffers.
#include "handle_records.h"
#include "scripted_pcsc.h"
#include "handle_registry.h"
#include "rsa_ops.h"

#include <gtest/gtest.h>

#include "skf/skf_results.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {
using Bytes = std::vector<std::uint8_t>;
}  // namespace

namespace {

// n distinct-looking bytes, none zero.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The values stay in 1..250, never zero, so they are always distinct from zero-filled regions
  // and from the 0xEE fill bytes.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(1 + (seed + i * 7) % 250);
  return b;
}
// Appends the success status word 90 00 to the answer data.
Bytes Ok(Bytes data) {
  data.push_back(0x90);
  data.push_back(0x00);
  return data;
}
// A bare status word, big-endian, with no data.
Bytes Sw(std::uint16_t sw) { return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// Little-endian, as the records' BitLen and the length fields inside commands are written.
Bytes Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// The AppID and ContainerID bytes set in SetUp. Container commands carry them right after the
// header.
const Bytes kRef4 = {0x00, 0x01, 0x00, 0x02};
const Bytes kExponent = {0x00, 0x01, 0x00, 0x01};

// RSAPUBLICKEYBLOBEX: BitLen, modulus right-aligned in 256, exponent.
Bytes PublicRecord(std::uint32_t bits, const Bytes& modulus) {
  // For 1024 bits this is 4 + 128 zeros + modulus + exponent = 264 bytes, the size of
  // RSAPUBLICKEYBLOBEX.
  Bytes record = Le32(bits);
  record.resize(4 + 256 - modulus.size(), 0);
  record.insert(record.end(), modulus.begin(), modulus.end());
  record.insert(record.end(), kExponent.begin(), kExponent.end());
  return record;
}

class RsaScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_script is shared by the scripted reader. Each test resets it: answers are handed out in
    // order and every command sent is recorded.
    g_script = Script{};
    device_.hCard = 7;
    container_.pDev = &device_;
    container_.AppID[0] = kRef4[0];
    container_.AppID[1] = kRef4[1];
    container_.ContainerID[0] = kRef4[2];
    container_.ContainerID[1] = kRef4[3];
    // The name, with no terminator copied, appears in the container information command.
    std::string("RSA_CON").copy(container_.szContainerName, 7);
  }
  void Answers(std::initializer_list<Bytes> answers) { g_script.answers = answers; }
  const std::vector<Bytes>& Sent() const { return g_script.sent; }

  KivDevice device_;
  KivContainer container_;
};

TEST_F(RsaScript, GenRSAKeyPairBuildsAZeroFilledStandardRecord) {
  const Bytes modulus = Pattern(128, 3);
  Answers({Ok(Cat({modulus, kExponent}))});
  Bytes blob(268, 0xEE);
  ASSERT_EQ(Kiv_GenRSAKeyPair(container_, 1024, blob.data()), SAR_OK);
  ASSERT_EQ(Sent().size(), 1u);
  // The header is CLA INS P1 P2 with a three-byte Lc (00 00 06), then the data: ref + 0x0400 bits
  // big-endian. Le 00 84 is 132 = 128 modulus + 4 exponent.
  EXPECT_EQ(Sent()[0], Cat({{0x80, 0x54, 0x00, 0x00, 0x00, 0x00, 0x06}, kRef4, {0x04, 0x00},
                            {0x00, 0x84}}));
  // All 268 bytes are written: AlgID 0x00010000 and BitLen 1024 little-endian, then 128 zeros
  // replacing the 0xEE fill, the modulus and the exponent.
  EXPECT_EQ(blob, Cat({{0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00}, Bytes(128, 0), modulus,
                       kExponent}));
}

TEST_F(RsaScript, GenRSAKeyPairExWritesOnlyTheKeyBytes) {
  const Bytes modulus = Pattern(128, 5);
  Answers({Ok(Cat({modulus, kExponent}))});
  Bytes blob(264, 0xEE);
  ASSERT_EQ(Kiv_GenRSAKeyPairEx(container_, 1024, 0, blob.data()), SAR_OK);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0], Cat({{0x80, 0xF6, 0x00, 0x00, 0x00, 0x00, 0x06}, kRef4, {0x04, 0x00},
                            {0x00, 0x84}}));
  // Unlike the standard record, the left part of the modulus field keeps its 0xEE. Only BitLen,
  // modulus and exponent are written.
  EXPECT_EQ(blob, Cat({{0x00, 0x04, 0x00, 0x00}, Bytes(128, 0xEE), modulus, kExponent}));

  // 2048 bits fill the whole modulus field; the key spec goes as P2.
  const Bytes modulus2048 = Pattern(256, 9);
  Answers({Ok(Cat({modulus2048, kExponent}))});
  ASSERT_EQ(Kiv_GenRSAKeyPairEx(container_, 2048, 0x101, blob.data()), SAR_OK);
  // Key spec 0x101 shows up as P1 00, P2 01. Le 01 04 is 260 = 256 + 4.
  EXPECT_EQ(Sent()[1], Cat({{0x80, 0xF6, 0x00, 0x01, 0x00, 0x00, 0x06}, kRef4, {0x08, 0x00},
                            {0x01, 0x04}}));
  EXPECT_EQ(blob, PublicRecord(2048, modulus2048));
}

TEST_F(RsaScript, GeneratedKeyAnswersOfTheWrongLengthLeaveTheRecord) {
  struct Case {
    const char* name;
    Bytes answer;
  };
  const Case cases[] = {
      {"short", Ok(Pattern(131, 1))},
      {"longer_than_asked", Ok(Pattern(133, 1))},
      {"empty", Ok({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers({c.answer});
    Bytes blob(264, 0xEE);
    // For 1024 bits exactly 132 bytes are accepted. 131, 133 and 0 all give a card status error
    // and leave the record untouched.
    EXPECT_EQ(Kiv_GenRSAKeyPairEx(container_, 1024, 1, blob.data()), SAR_CARD_STATUS_ERR);
    EXPECT_EQ(blob, Bytes(264, 0xEE));
  }
}

TEST_F(RsaScript, GenExtRSAKeyPlacesEveryValueAtItsOffset) {
  const Bytes answer = Pattern(580, 11);
  Answers({Ok(answer)});
  Bytes blob(1160, 0xEE);
  ASSERT_EQ(Kiv_GenExtRSAKey(device_, 1024, blob.data()), SAR_OK);
  ASSERT_EQ(Sent().size(), 1u);
  // Lc is 2 for the big-endian bit count, and Le 02 44 is 580, the full 1024-bit pair answer.
  EXPECT_EQ(Sent()[0], (Bytes{0x80, 0x52, 0x00, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x02, 0x44}));
  EXPECT_EQ(Slice(blob, 0, 4), Le32(1024));
  EXPECT_EQ(Slice(blob, 4, 128), Bytes(128, 0xEE));
  EXPECT_EQ(Slice(blob, 132, 128), Slice(answer, 0, 128));    // modulus
  EXPECT_EQ(Slice(blob, 260, 4), Slice(answer, 128, 4));      // exponent
  // The private exponent is right-aligned: 264 + 128 = 392. The CRT halves are at 520 + 128 × i +
  // 64.
  EXPECT_EQ(Slice(blob, 392, 128), Slice(answer, 132, 128));  // private exponent
  const std::size_t crt[] = {584, 712, 840, 968, 1096};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(Slice(blob, crt[i], 64), Slice(answer, 260 + 64 * i, 64)) << i;
    EXPECT_EQ(Slice(blob, crt[i] - 64, 64), Bytes(64, 0xEE)) << i;
  }

  // 2048 bits: Le 1156, a shorter answer is refused and writes nothing.
  Answers({Ok(Pattern(1155, 2))});
  Bytes untouched(1160, 0xEE);
  EXPECT_EQ(Kiv_GenExtRSAKey(device_, 2048, untouched.data()), SAR_CARD_STATUS_ERR);
  // Le 04 84 is 1156 = 256 + 4 + 256 + 5 × 128. 1155 bytes are one short, so nothing is written.
  EXPECT_EQ(Sent()[1], (Bytes{0x80, 0x52, 0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00, 0x04, 0x84}));
  EXPECT_EQ(untouched, Bytes(1160, 0xEE));
}

TEST_F(RsaScript, ImportRSAKeyPairSendsFourZeroBytesBetweenTheParts) {
  const Bytes wrapped = Pattern(128, 1);
  const Bytes encrypted = Pattern(40, 2);
  Answers({Ok({})});
  ASSERT_EQ(Kiv_ImportRSAKeyPair(container_, 0x401, wrapped.data(), 128, encrypted.data(), 40),
            SAR_OK);
  ASSERT_EQ(Sent().size(), 1u);
  // The fixed part is 20 bytes: ref 4, algorithm 4, wrapped length 4, four zero bytes, encrypted
  // length 4. The lengths go little-endian.
  const std::size_t lc = 20 + 128 + 40;
  EXPECT_EQ(Sent()[0], Cat({{0x80, 0x56, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(lc >> 8),
                             static_cast<std::uint8_t>(lc)},
                            kRef4, Le32(0x401), Le32(128), wrapped, Bytes(4, 0), Le32(40),
                            encrypted}));
}

TEST_F(RsaScript, ImportRSAKeyPairExSendsTheRecordUnchanged) {
  Bytes record = Cat({Le32(2048), Pattern(1156, 4)});
  Answers({Ok({})});
  ASSERT_EQ(Kiv_ImportRSAKeyPairEx(container_, 1,
                                   std::span<const std::uint8_t, 1160>(record.data(), 1160)),
            SAR_OK);
  ASSERT_EQ(Sent().size(), 1u);
  // Lc 04 8C is 1164 = 4 ref + the 1160-byte record. Key spec 1 goes as P2.
  EXPECT_EQ(Sent()[0], Cat({{0x80, 0xF1, 0x00, 0x01, 0x00, 0x04, 0x8C}, kRef4, record}));
}

TEST_F(RsaScript, SignatureIsTheWholeAnswer) {
  const Bytes data = Pattern(35, 6);
  // Zero bytes inside and at the end do not shorten it.
  Bytes signature = Pattern(128, 7);
  signature[40] = signature[41] = 0;
  signature.back() = 0;
  Answers({Ok(signature)});
  Bytes out(300, 0xEE);
  std::uint32_t outLen = static_cast<std::uint32_t>(out.size());
  ASSERT_EQ(Kiv_RSASignData(container_, data.data(), 35, out.data(), &outLen), SAR_OK);
  // Lc 39 is 4 ref + 35 data. Le 00 00 leaves the answer length to the card.
  EXPECT_EQ(Sent()[0], Cat({{0x80, 0x58, 0x02, 0x02, 0x00, 0x00, 39}, kRef4, data, {0x00, 0x00}}));
  EXPECT_EQ(outLen, 128u);
  EXPECT_EQ(Slice(out, 0, 128), signature);
  // The signature fills exactly 128 bytes; the byte after it keeps its fill.
  EXPECT_EQ(out[128], 0xEE);

  // Only a modulus-length answer is a signature.
  for (std::size_t length : {0u, 100u, 129u, 257u}) {
    SCOPED_TRACE(length);
    Answers({Ok(Pattern(length, 1))});
    Bytes untouched(300, 0xEE);
    std::uint32_t len = 77;
    EXPECT_EQ(Kiv_RSASignData(container_, data.data(), 35, untouched.data(), &len),
              SAR_CARD_STATUS_ERR);
    EXPECT_EQ(untouched, Bytes(300, 0xEE));
    EXPECT_EQ(len, 77u);
  }
}

TEST_F(RsaScript, VerifySendsTheSignificantModulusBytes) {
  const Bytes modulus = Pattern(128, 8);
  Bytes record = PublicRecord(1024, modulus);
  // The left part of the modulus field is filled with 0xAB, which must not appear in the command.
  std::fill(record.begin() + 4, record.begin() + 132, 0xAB);  // not sent
  const Bytes data = Pattern(20, 9);
  const Bytes signature = Pattern(128, 10);
  Answers({Ok({})});
  ASSERT_EQ(Kiv_RSAVerify(device_, record.data(), data.data(), 20, signature.data(), 128), SAR_OK);
  // This totals 292 bytes: BitLen, modulus, exponent, data length, data, signature length,
  // signature. Verify runs on the device, so no container ref is sent.
  const std::size_t lc = 8 + 128 + 4 + 20 + 4 + 128;
  EXPECT_EQ(Sent()[0], Cat({{0x80, 0x5E, 0x02, 0x02, 0x00, static_cast<std::uint8_t>(lc >> 8),
                             static_cast<std::uint8_t>(lc)},
                            Le32(1024), modulus, kExponent, Le32(20), data, Le32(128), signature}));
}

TEST_F(RsaScript, SessionKeyExportMakesAHandleFromTheAnswer) {
  const Bytes modulus = Pattern(256, 12);
  const Bytes record = PublicRecord(2048, modulus);
  const Bytes answer = Cat({{0x00, 0x09}, Pattern(256, 13)});
  Answers({Ok(answer)});
  Bytes out(300, 0xEE);
  std::uint32_t outLen = static_cast<std::uint32_t>(out.size());
  KivSessionKey* key = nullptr;
  ASSERT_EQ(Kiv_RSAExportSessionKey(container_, 0x401, record.data(), out.data(), &outLen, &key),
            SAR_OK);
  // Lc 01 10 is 272 = ref 4 + algorithm 4 + BitLen 4 + 256 modulus + 4 exponent.
  EXPECT_EQ(Sent()[0], Cat({{0x80, 0x5A, 0x00, 0x00, 0x00, 0x01, 0x10}, kRef4, Le32(0x401),
                            Le32(2048), modulus, kExponent, {0x00, 0x00}}));
  EXPECT_EQ(outLen, 258u);
  EXPECT_EQ(Slice(out, 0, 258), answer);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(pemberx::FindHandle<KivSessionKey>(key), key);
  EXPECT_EQ(key->pDev, &device_);
  EXPECT_EQ(key->ulAlgID, 0x401u);
  // The answer's first two bytes (00 09) are appended to the container ref to form the six-byte
  // key reference. The other 256 bytes are the wrapped key, so outLen is 258.
  EXPECT_EQ(Bytes(key->KeyRef, key->KeyRef + 6), Cat({kRef4, {0x00, 0x09}}));
  // The handle is registered, as FindHandle shows, and must be released.
  Kiv_FreeHandle(key);

  // An answer without the whole wrapped key gives no handle.
  Answers({Ok(Slice(answer, 0, 200))});
  KivSessionKey* none = nullptr;
  Bytes untouched(300, 0xEE);
  EXPECT_EQ(Kiv_RSAExportSessionKey(container_, 0x401, record.data(), untouched.data(), &outLen,
                                    &none),
            SAR_CARD_STATUS_ERR);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(untouched, Bytes(300, 0xEE));
}

TEST_F(RsaScript, RawOperationsWithACallerKey) {
  const Bytes modulus = Pattern(128, 14);
  const Bytes pub = PublicRecord(1024, modulus);
  const Bytes input = Pattern(128, 15);
  const Bytes result = Pattern(128, 16);
  Answers({Ok(result)});
  Bytes out(256, 0xEE);
  std::uint32_t outLen = static_cast<std::uint32_t>(out.size());
  ASSERT_EQ(Kiv_ExtRSAPubKeyOperation(device_, pub.data(), input.data(), 128, out.data(), &outLen),
            SAR_OK);
  // Lc 01 0C is 268 = 4 + 128 + 4 + 4 length + 128 input. Le 00 80 asks for a modulus-length
  // result.
  EXPECT_EQ(Sent()[0], Cat({{0x80, 0x60, 0x00, 0x00, 0x00, 0x01, 0x0C}, Le32(1024), modulus,
                            kExponent, Le32(128), input, {0x00, 0x80}}));
  EXPECT_EQ(outLen, 128u);
  EXPECT_EQ(Slice(out, 0, 128), result);

  // The private key goes as BitLen and the right halves of its CRT fields.
  Bytes pri(1160, 0xCC);
  const Bytes bitLen = Le32(1024);
  std::copy(bitLen.begin(), bitLen.end(), pri.begin());
  Bytes crt;
  for (std::size_t i = 0; i < 5; ++i) {
    const Bytes value = Pattern(64, static_cast<std::uint8_t>(20 + i));
    // The pri record is filled with 0xCC, and each CRT value goes to the right half of its
    // 128-byte field. Only these five 64-byte halves, 320 bytes, are sent.
    std::copy(value.begin(), value.end(), pri.begin() + 520 + 128 * i + 64);
    crt.insert(crt.end(), value.begin(), value.end());
  }
  std::uint32_t lengthOnly = 0;
  // A null output only reports the modulus length, 128, without sending a command.
  ASSERT_EQ(Kiv_ExtRSAPriKeyOperation(device_, pri.data(), input.data(), 128, nullptr, &lengthOnly),
            SAR_OK);
  EXPECT_EQ(lengthOnly, 128u);
  EXPECT_EQ(Sent().size(), 1u);  // nothing sent for the length

  Answers({Ok(result)});
  ASSERT_EQ(Kiv_ExtRSAPriKeyOperation(device_, pri.data(), input.data(), 128, out.data(), &outLen),
            SAR_OK);
  // 456 bytes: BitLen 4 + CRT 320 + length 4 + input 128.
  const std::size_t lc = 4 + 320 + 4 + 128;
  EXPECT_EQ(Sent()[1], Cat({{0x80, 0x62, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(lc >> 8),
                             static_cast<std::uint8_t>(lc)},
                            bitLen, crt, Le32(128), input, {0x00, 0x00}}));
  EXPECT_EQ(outLen, 128u);

  // A result that is not modulus-long stays with the library.
  Answers({Ok(Pattern(127, 1))});
  Bytes untouched(256, 0xEE);
  EXPECT_EQ(
      Kiv_ExtRSAPriKeyOperation(device_, pri.data(), input.data(), 128, untouched.data(), &outLen),
      SAR_CARD_STATUS_ERR);
  EXPECT_EQ(untouched, Bytes(256, 0xEE));
}

// Container information: type, signing bits (4, big-endian), exchange bits
// (4), two certificate flags.
Bytes Info(std::uint8_t type, std::uint16_t signBits, std::uint16_t exchBits) {
  // The answer data is 11 bytes. Type 1 is used for RSA containers here, 2 for SM2 and 0 for empty
  // ones.
  return Ok({type, 0, 0, static_cast<std::uint8_t>(signBits >> 8),
             static_cast<std::uint8_t>(signBits), 0, 0, static_cast<std::uint8_t>(exchBits >> 8),
             static_cast<std::uint8_t>(exchBits), 0, 0});
}

TEST_F(RsaScript, ContainerOperationReadsTheKeyLengthOfItsSlot) {
  const Bytes input = Pattern(256, 17);
  const Bytes result = Pattern(256, 18);
  // Exchange slot: bytes 7-8 say 2048, the signing slot says 1024.
  Answers({Info(1, 1024, 2048), Ok(result)});
  Bytes out(256, 0xEE);
  std::uint32_t outLen = static_cast<std::uint32_t>(out.size());
  ASSERT_EQ(Kiv_RSAPriDecrypt(container_, 0, input.data(), 256, out.data(), &outLen), SAR_OK);
  ASSERT_EQ(Sent().size(), 2u);
  // The information command carries the two AppID bytes and the 7-byte name (Lc 9), and Le 0B asks
  // for 11 bytes.
  EXPECT_EQ(Sent()[0], Cat({{0x80, 0x4A, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01},
                            Bytes{'R', 'S', 'A', '_', 'C', 'O', 'N'}, {0x00, 0x0B}}));
  // Key spec 0 reads the exchange slot, which says 2048, so Le is 01 00 = 256. Lc 01 04 is 4 ref +
  // 256 input.
  EXPECT_EQ(Sent()[1], Cat({{0x80, 0xF3, 0x00, 0x00, 0x00, 0x01, 0x04}, kRef4, input,
                            {0x01, 0x00}}));
  EXPECT_EQ(outLen, 256u);
  EXPECT_EQ(out, result);

  // Signing slot: bytes 3-4.
  Answers({Info(1, 1024, 2048), Ok(Pattern(128, 19))});
  // Key spec 1 reads the signing slot, 1024 bits: P2 01 and Le 00 80.
  ASSERT_EQ(Kiv_RSAPriDecrypt(container_, 1, input.data(), 128, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(Slice(Sent()[3], 0, 4), (Bytes{0x80, 0xF3, 0x00, 0x01}));
  EXPECT_EQ(Slice(Sent()[3], Sent()[3].size() - 2, 2), (Bytes{0x00, 0x80}));
  EXPECT_EQ(outLen, 128u);
}

TEST_F(RsaScript, ContainerCheckRefusesBeforeTheOperation) {
  struct Case {
    const char* name;
    Bytes info;
    std::uint32_t keySpec;
    std::uint32_t result;
  };
  // Each case stops after the information command, with only one command sent. Any non-9000 status
  // word, an answer short of 11 bytes, a non-RSA type, a zero length in the chosen slot or 1536
  // bits all refuse the call with output and length unchanged.
  const Case cases[] = {
      // Whatever the status word of the information command.
      {"info_6A88", Sw(0x6A88), 1, SAR_CARD_STATUS_ERR},
      {"info_6982", Sw(0x6982), 1, SAR_CARD_STATUS_ERR},
      {"info_6A91", Sw(0x6A91), 1, SAR_CARD_STATUS_ERR},
      {"info_6700", Sw(0x6700), 1, SAR_CARD_STATUS_ERR},
      {"info_short", Ok({1, 0, 0, 4, 0}), 1, SAR_CARD_STATUS_ERR},
      {"sm2_container", Info(2, 256, 256), 1, SAR_CONTAINER_ERR},
      {"empty_container", Info(0, 0, 0), 0, SAR_CONTAINER_ERR},
      {"no_exchange_key", Info(1, 2048, 0), 0, SAR_CONTAINER_ERR},
      {"no_signing_key", Info(1, 0, 1024), 1, SAR_CONTAINER_ERR},
      {"odd_length", Info(1, 1536, 1536), 1, SAR_CONTAINER_ERR},
  };
  const Bytes input = Pattern(128, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = {};
    Answers({c.info});
    Bytes out(256, 0xEE);
    std::uint32_t outLen = 5;
    EXPECT_EQ(Kiv_RSAPriDecrypt(container_, c.keySpec, input.data(), 128, out.data(), &outLen),
              c.result);
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(out, Bytes(256, 0xEE));
    EXPECT_EQ(outLen, 5u);
  }
}

// Which table each operation maps its status words with.
TEST_F(RsaScript, StatusWordsMapByTheOperationsTable) {
  const Bytes pub = PublicRecord(1024, Pattern(128, 1));
  const Bytes input = Pattern(64, 2);
  Bytes out(300);
  Bytes blob(1160);
  std::uint32_t len = static_cast<std::uint32_t>(blob.size());
  KivSessionKey* key = nullptr;
  using Op = std::function<std::uint32_t()>;
  // Each lambda runs one operation. The same status word maps differently per operation: 6982 is
  // not-logged-in for sign but a card status error for GenExt.
  const Op sign = [&] { return Kiv_RSASignData(container_, input.data(), 64, out.data(), &len); };
  const Op genExt = [&] { return Kiv_GenExtRSAKey(device_, 1024, blob.data()); };
  const Op export_ = [&] {
    return Kiv_RSAExportSessionKey(container_, 0x401, pub.data(), out.data(), &len, &key);
  };
  const Op priDecrypt = [&] {
    // After a container check that passes.
    g_script.answers.push_front(Info(1, 1024, 1024));
    return Kiv_RSAPriDecrypt(container_, 1, input.data(), 64, out.data(), &len);
  };
  struct Case {
    const char* name;
    const Op* op;
    std::uint16_t sw;
    std::uint32_t result;
  };
  const Case cases[] = {
      {"sign_6700", &sign, 0x6700, SAR_INDATALENERR},
      {"sign_6982", &sign, 0x6982, SAR_USER_NOT_LOGGED_IN},
      {"sign_6A84", &sign, 0x6A84, SAR_NO_ROOM},
      {"sign_6A86", &sign, 0x6A86, SAR_INVALIDPARAMERR},
      {"sign_6A88", &sign, 0x6A88, SAR_APPLICATION_NOT_EXISTS},
      {"sign_6A94", &sign, 0x6A94, SAR_CONTAINER_ERR},
      {"sign_6F00", &sign, 0x6F00, SAR_CARD_STATUS_ERR},
      {"genext_6700", &genExt, 0x6700, SAR_INDATALENERR},
      {"genext_6A86", &genExt, 0x6A86, SAR_INVALIDPARAMERR},
      {"genext_6982", &genExt, 0x6982, SAR_CARD_STATUS_ERR},
      {"genext_6A84", &genExt, 0x6A84, SAR_CARD_STATUS_ERR},
      {"export_6982", &export_, 0x6982, SAR_USER_NOT_LOGGED_IN},
      {"export_6A94", &export_, 0x6A94, SAR_CONTAINER_ERR},
      {"pridecrypt_6982", &priDecrypt, 0x6982, SAR_USER_NOT_LOGGED_IN},
      {"pridecrypt_6A88", &priDecrypt, 0x6A88, SAR_APPLICATION_NOT_EXISTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = {};
    Answers({Sw(c.sw)});
    key = nullptr;
    // Every failure leaves the export handle null.
    EXPECT_EQ((*c.op)(), c.result);
    EXPECT_EQ(key, nullptr);
  }
  // A failed exchange is a card status error too.
  g_script = {};
  EXPECT_EQ(sign(), SAR_CARD_STATUS_ERR);
}

// Arguments refused before anything reaches the card.
TEST_F(RsaScript, BadArgumentsSendNothing) {
  const Bytes pub1024 = PublicRecord(1024, Pattern(128, 1));
  const Bytes pub2048 = PublicRecord(2048, Pattern(256, 1));
  const Bytes pubOdd = PublicRecord(1000, Pattern(125, 1));
  Bytes pri(1160, 0);
  const Bytes priBits = Le32(2048);
  std::copy(priBits.begin(), priBits.end(), pri.begin());
  Bytes priOdd(1160, 0);
  const Bytes big(5000, 0x11);
  Bytes out(300);
  Bytes blob(1160);
  std::uint32_t len = 0;
  KivSessionKey* key = nullptr;
  struct Case {
    const char* name;
    std::function<std::uint32_t()> call;
    std::uint32_t result;
  };
  // The limits follow from the command data size: sign and container decrypt allow 512 (4 + 508),
  // verify 1024, the public operation 2048, and the private operation and import 4096. One byte
  // more is refused. Keys of 1000 bits or BitLen 0 are refused as bad key info. 0xFFFFFFF0 + 0x20
  // wraps in 32 bits, yet the call is still refused.
  const Case cases[] = {
      {"gen_bits_1536", [&] { return Kiv_GenRSAKeyPair(container_, 1536, blob.data()); },
       SAR_INVALIDPARAMERR},
      {"gen_bits_0", [&] { return Kiv_GenRSAKeyPairEx(container_, 0, 1, blob.data()); },
       SAR_INVALIDPARAMERR},
      {"genext_bits_4096", [&] { return Kiv_GenExtRSAKey(device_, 4096, blob.data()); },
       SAR_INVALIDPARAMERR},
      {"gen_null_blob", [&] { return Kiv_GenRSAKeyPair(container_, 1024, nullptr); },
       SAR_INVALIDPARAMERR},
      {"genex_null_blob", [&] { return Kiv_GenRSAKeyPairEx(container_, 1024, 1, nullptr); },
       SAR_INVALIDPARAMERR},
      {"genext_null_blob", [&] { return Kiv_GenExtRSAKey(device_, 1024, nullptr); },
       SAR_INVALIDPARAMERR},
      {"sign_509", [&] { return Kiv_RSASignData(container_, big.data(), 509, out.data(), &len); },
       SAR_INDATALENERR},
      {"sign_null_data", [&] { return Kiv_RSASignData(container_, nullptr, 0, out.data(), &len); },
       SAR_INVALIDPARAMERR},
      {"sign_null_len",
       [&] { return Kiv_RSASignData(container_, big.data(), 20, out.data(), nullptr); },
       SAR_INVALIDPARAMERR},
      {"verify_odd_key",
       [&] { return Kiv_RSAVerify(device_, pubOdd.data(), big.data(), 20, big.data(), 128); },
       SAR_KEYINFOTYPEERR},
      {"verify_1024_881",
       [&] { return Kiv_RSAVerify(device_, pub1024.data(), big.data(), 753, big.data(), 128); },
       SAR_INDATALENERR},
      {"verify_2048_753",
       [&] { return Kiv_RSAVerify(device_, pub2048.data(), big.data(), 497, big.data(), 256); },
       SAR_INDATALENERR},
      {"verify_wrapping_sum",
       [&] { return Kiv_RSAVerify(device_, pub1024.data(), big.data(), 0xFFFFFFF0u, big.data(), 0x20); },
       SAR_INDATALENERR},
      {"verify_null_key",
       [&] { return Kiv_RSAVerify(device_, nullptr, big.data(), 20, big.data(), 128); },
       SAR_INVALIDPARAMERR},
      {"export_odd_key",
       [&] {
         return Kiv_RSAExportSessionKey(container_, 0x401, pubOdd.data(), out.data(), &len, &key);
       },
       SAR_KEYINFOTYPEERR},
      {"export_null_handle",
       [&] {
         return Kiv_RSAExportSessionKey(container_, 0x401, pub1024.data(), out.data(), &len,
                                        nullptr);
       },
       SAR_INVALIDPARAMERR},
      {"pubop_1909",
       [&] {
         return Kiv_ExtRSAPubKeyOperation(device_, pub1024.data(), big.data(), 1909, out.data(),
                                          &len);
       },
       SAR_INDATALENERR},
      {"pubop_null_output",
       [&] {
         return Kiv_ExtRSAPubKeyOperation(device_, pub1024.data(), big.data(), 128, nullptr, &len);
       },
       SAR_INVALIDPARAMERR},
      {"priop_odd_key",
       [&] {
         return Kiv_ExtRSAPriKeyOperation(device_, priOdd.data(), big.data(), 128, out.data(), &len);
       },
       SAR_KEYINFOTYPEERR},
      {"priop_2048_3449",
       [&] {
         return Kiv_ExtRSAPriKeyOperation(device_, pri.data(), big.data(), 3449, out.data(), &len);
       },
       SAR_INDATALENERR},
      {"int_509",
       [&] { return Kiv_RSAPriDecrypt(container_, 1, big.data(), 509, out.data(), &len); },
       SAR_INDATALENERR},
      {"int_null_output",
       [&] { return Kiv_RSAPriDecrypt(container_, 1, big.data(), 128, nullptr, &len); },
       SAR_INVALIDPARAMERR},
      {"import_4077",
       [&] { return Kiv_ImportRSAKeyPair(container_, 0x401, big.data(), 77, big.data(), 4000); },
       SAR_INDATALENERR},
      {"import_null_wrapped",
       [&] { return Kiv_ImportRSAKeyPair(container_, 0x401, nullptr, 0, big.data(), 16); },
       SAR_INVALIDPARAMERR},
      {"importex_odd_key",
       [&] {
         return Kiv_ImportRSAKeyPairEx(container_, 1,
                                       std::span<const std::uint8_t, 1160>(priOdd.data(), 1160));
       },
       SAR_KEYINFOTYPEERR},
  };
  // Every case must fail before the card is reached: nothing is sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = {};
    EXPECT_EQ(c.call(), c.result);
    EXPECT_TRUE(Sent().empty());
  }
  EXPECT_EQ(key, nullptr);
}

// The largest inputs that fit are sent.
TEST_F(RsaScript, InputsAtTheirLimitsAreSent) {
  const Bytes pub2048 = PublicRecord(2048, Pattern(256, 1));
  Bytes pri(1160, 0);
  const Bytes priBits = Le32(1024);
  std::copy(priBits.begin(), priBits.end(), pri.begin());
  const Bytes big(5000, 0x11);
  Bytes out(300);
  std::uint32_t len = static_cast<std::uint32_t>(out.size());
  Answers({Ok(Pattern(128, 1))});
  EXPECT_EQ(Kiv_RSASignData(container_, big.data(), 508, out.data(), &len), SAR_OK);
  Answers({Ok({})});
  EXPECT_EQ(Kiv_RSAVerify(device_, pub2048.data(), big.data(), 496, big.data(), 256), SAR_OK);
  Answers({Ok(Pattern(256, 1))});
  len = static_cast<std::uint32_t>(out.size());
  EXPECT_EQ(Kiv_ExtRSAPubKeyOperation(device_, pub2048.data(), big.data(), 1780, out.data(), &len),
            SAR_OK);
  Answers({Ok(Pattern(128, 1))});
  len = static_cast<std::uint32_t>(out.size());
  EXPECT_EQ(Kiv_ExtRSAPriKeyOperation(device_, pri.data(), big.data(), 3768, out.data(), &len),
            SAR_OK);
  Answers({Ok({})});
  EXPECT_EQ(Kiv_ImportRSAKeyPair(container_, 0x401, big.data(), 76, big.data(), 4000), SAR_OK);
  ASSERT_EQ(Sent().size(), 5u);
  // Each command has a 7-byte header. Commands that send Le add 2 more bytes, which makes 9. The
  // verify data is 4 + 256 + 4 + 4 + 496 + 4 + 256 = 1024, and the private operation data is 4 +
  // 320 + 4 + 3768 = 4096.
  EXPECT_EQ(Sent()[0].size(), 7u + 4 + 508 + 2);
  EXPECT_EQ(Sent()[1].size(), 7u + 1024);
  EXPECT_EQ(Sent()[2].size(), 9u + 2048);
  EXPECT_EQ(Sent()[3].size(), 9u + 4096);
  EXPECT_EQ(Sent()[4].size(), 7u + 4096);
}

}  // namespace
