// The SM2, agreement and public-key operations against a scripted card:
// the exact command bytes, and answers the emulated token never gives
// (lengths that claim more than came, or more than the caller's record
// holds), which must not reach the caller's buffers.
#include "ecc_ops.h"
#include "handle_records.h"
#include "scripted_pcsc.h"

#include <gtest/gtest.h>

#include "skf/skf_results.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <vector>

namespace {
using Bytes = std::vector<std::uint8_t>;
}  // namespace

namespace {

// Each byte is one more than the last, wrapping past 0xFF, so Counting(32, 0x40) runs 0x40..0x5F;
// distinct runs make a byte put in the wrong place show up in a comparison.
Bytes Counting(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// Host-side blob fields are little-endian: LE32(256) gives 00 01 00 00.
Bytes LE32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
// Lengths in the card's answers are big-endian: BE32(256) gives 00 00 01 00, the lead that
// CipherAnswer and the public-key answers carry.
Bytes BE32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// A case-4 command with extended lengths.
Bytes Case4(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data,
            std::uint16_t le) {
  // CLA 0x80, then a zero byte marking extended lengths and a two-byte Lc; the two Le bytes go
  // last. For a 36-byte body and Le 0 the command is 80 ins p1 p2 00 00 24, the body, 00 00.
  Bytes c = {0x80, ins, p1, p2, 0x00, static_cast<std::uint8_t>(data.size() >> 8),
             static_cast<std::uint8_t>(data.size())};
  c.insert(c.end(), data.begin(), data.end());
  c.push_back(static_cast<std::uint8_t>(le >> 8));
  c.push_back(static_cast<std::uint8_t>(le));
  return c;
}
// Appends status word 90 00, so every scripted success ends like a real card answer.
Bytes Ok(Bytes answer) {
  answer.push_back(0x90);
  answer.push_back(0x00);
  return answer;
}

// The prefix every container command carries; it equals the two-byte AppID and ContainerID that
// SetUp gives the container (00 01 and 00 02).
const Bytes kRef4 = {0x00, 0x01, 0x00, 0x02};
// X and Y differ so a swapped or misaligned coordinate fails; the hash is one repeated byte.
const Bytes kX = Counting(32, 0x40), kY = Counting(32, 0x80), kHash = Bytes(32, 0xC3);

// A zeroed ECCPUBLICKEYBLOB with X and Y right-aligned.
Bytes PublicBlob() {
  // BitLen 256, then two 64-byte coordinate fields with the 32-byte values in their right halves:
  // 4 + 64 + 64 = 132 bytes.
  return Cat({LE32(256), Bytes(32, 0), kX, Bytes(32, 0), kY});
}
// An ECCCIPHERBLOB of exactly 164 + cipher bytes, CipherLen as claimed.
Bytes CipherBlob(std::uint32_t claimed, const Bytes& cipher) {
  // X and Y fields of 64, HASH 32 and CipherLen 4 make the 164-byte head, so CipherBlob(16, c) is
  // exactly 180 bytes and any read past it is out of bounds.
  return Cat({Bytes(32, 0), kX, Bytes(32, 0), kY, kHash, LE32(claimed), cipher});
}
// A ciphertext answer: lead, X, Y, HASH, CipherLen (big-endian), cipher.
Bytes CipherAnswer(std::uint32_t claimed, const Bytes& cipher) {
  // Here the coordinates come unpadded, 32 bytes each, after a 4-byte lead, and the length is
  // big-endian: 4 + 96 + 4 = 104 bytes before the cipher.
  return Cat({{0, 0, 1, 0}, kX, kY, kHash, BE32(claimed), cipher});
}

// The fixture drives the ops through a global script shared with the scripted PC/SC layer; answers
// are queued before each call and every command sent is recorded, so the tests check both sides.
class ScriptedEcc : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets the answers and the record of sent commands, so Sent() indexes count from zero in
    // every test.
    g_script = Script{};
    device_.hCard = 7;
    container_.pDev = &device_;
    container_.AppID[1] = 0x01;
    container_.ContainerID[1] = 0x02;
  }
  // Queued answers are given out one per command, in order, as the tests below rely on.
  void Answer(Bytes answer) { g_script.answers.push_back(std::move(answer)); }
  const std::vector<Bytes>& Sent() const { return g_script.sent; }

  KivDevice device_;
  KivContainer container_;
};

// Signature fields are 64 bytes each, so the 128-byte buffer starts as 0xEE to show that only
// bytes 32..63 and 96..127 are written.
TEST_F(ScriptedEcc, SignDataSendsTheDigestAndFillsOnlyTheRightHalves) {
  const Bytes digest = Counting(32, 1);
  Answer(Ok(Cat({{0, 0, 1, 0}, Bytes(32, 0x11), Bytes(32, 0x22)})));
  Bytes sig(128, 0xEE);
  ASSERT_EQ(Kiv_ECCSignData(container_, digest.data(), 32, sig.data()), SAR_OK);
  ASSERT_EQ(Sent().size(), 1u);
  // INS 0x74 with P1 0x02; the body is the container prefix then the 32-byte digest, and Le 0.
  EXPECT_EQ(Sent()[0], Case4(0x74, 0x02, 0x00, Cat({kRef4, digest}), 0));
  EXPECT_EQ(sig, Cat({Bytes(32, 0xEE), Bytes(32, 0x11), Bytes(32, 0xEE), Bytes(32, 0x22)}));

  // A short answer leaves the record alone.
  Answer(Ok(Cat({{0, 0, 1, 0}, Bytes(63, 0x11)})));
  Bytes untouched(128, 0xEE);
  EXPECT_EQ(Kiv_ECCSignData(container_, digest.data(), 32, untouched.data()), SAR_CARD_STATUS_ERR);
  EXPECT_EQ(untouched, Bytes(128, 0xEE));
}

TEST_F(ScriptedEcc, KeyGenerationCommands) {
  const Bytes xy = Cat({kX, kY});
  Answer(Ok(xy));
  // The same 132-byte blob is reused by all three generations; each answer is the 64 bytes of X
  // and Y.
  Bytes blob(132, 0);
  ASSERT_EQ(Kiv_GenECCKeyPair(container_, blob.data()), SAR_OK);
  EXPECT_EQ(blob, PublicBlob());
  // GenECCKeyPairEx puts the key spec into P2, so spec 1 then spec 0 gives the two F7 commands
  // below.
  for (std::uint32_t spec : {1u, 0u}) {
    Answer(Ok(xy));
    ASSERT_EQ(Kiv_GenECCKeyPairEx(container_, spec, blob.data()), SAR_OK);
  }
  ASSERT_EQ(Sent().size(), 3u);
  // Le 0x40 asks for the 64 bytes of X and Y; the body is the prefix and the bit length 256.
  EXPECT_EQ(Sent()[0], Case4(0x70, 0, 0, Cat({kRef4, LE32(256)}), 0x40));
  EXPECT_EQ(Sent()[1], Case4(0xF7, 0, 1, Cat({kRef4, LE32(256)}), 0x40));
  EXPECT_EQ(Sent()[2], Case4(0xF7, 0, 0, Cat({kRef4, LE32(256)}), 0x40));

  // A host pair: X, Y and the private key.
  Answer(Ok(Cat({kX, kY, Bytes(32, 0xD1)})));
  Bytes pub(132, 0), pri(68, 0);
  ASSERT_EQ(Kiv_GenExtECCKey(device_, pub.data(), pri.data()), SAR_OK);
  EXPECT_EQ(pub, PublicBlob());
  EXPECT_EQ(pri, Cat({LE32(256), Bytes(32, 0), Bytes(32, 0xD1)}));
}

TEST_F(ScriptedEcc, ImportCommandsLayTheRecords) {
  // ENVELOPEDKEYBLOB with a 16-byte wrapped key, exactly 372 + 16 bytes.
  const Bytes wrapped = Counting(16, 0x61);
  // Version, ulSymmAlgID 0x401 and ulBits make 12 bytes, the wrapped private key 64, the public
  // blob 132 and the cipher head 164: 372 plus the 16 wrapped bytes.
  const Bytes envelope = Cat({LE32(1), LE32(0x401), LE32(256), Bytes(32, 0), Bytes(32, 0xE5),
                              PublicBlob(), CipherBlob(16, wrapped)});
  ASSERT_EQ(envelope.size(), 372u + 16u);
  Answer(Ok({}));
  ASSERT_EQ(Kiv_ImportECCKeyPair(container_, envelope.data()), SAR_OK);
  // The card gets a repacked form: X and Y lose their zero padding, the cipher and public key
  // follow the algorithm fields, and the private key's right 32 bytes come last with length 32.
  // 4+4+4+4+96+4+16+4+64+4+32 = 236.
  const Bytes expected = Cat({kRef4, LE32(0x00020400), LE32(0x401), LE32(256), kX, kY, kHash,
                              LE32(16), wrapped, LE32(256), kX, kY, LE32(32), Bytes(32, 0xE5)});
  EXPECT_EQ(expected.size(), 220u + 16u);
  ASSERT_EQ(Sent().size(), 1u);
  const Bytes& sent = Sent()[0];
  // Skips the 7-byte header, whose length bytes depend on the body checked here.
  EXPECT_EQ(Bytes(sent.begin() + 7, sent.end()), expected);

  Answer(Ok({}));
  // The private blob claims BitLen 0x1234, yet the command below carries 256, so that field is not
  // sent.
  const Bytes pri = Cat({LE32(0x1234), Bytes(32, 0), Bytes(32, 0xD1)});
  ASSERT_EQ(Kiv_ImportECCKeyPairEx(container_, 1, PublicBlob().data(), pri.data()), SAR_OK);
  const Bytes& ex = Sent()[1];
  // P2 carries key spec 1; Lc 104 is 4 for the prefix, 4 for BitLen, 64 for X and Y and 32 for the
  // private key.
  EXPECT_EQ(Bytes(ex.begin(), ex.begin() + 7), (Bytes{0x80, 0xF2, 0x00, 0x01, 0x00, 0x00, 104}));
  EXPECT_EQ(Bytes(ex.begin() + 7, ex.end()), Cat({kRef4, LE32(256), kX, kY, Bytes(32, 0xD1)}));
}

// No answer is queued: any command reaching the card would be recorded in Sent(), which must stay
// empty after every case below.
TEST_F(ScriptedEcc, RefusedBeforeAnyCommand) {
  const Bytes data(600, 1);
  Bytes out(8192, 0);
  std::uint32_t len = 0;
  KivSessionKey* key = nullptr;
  KivAgreement* agreement = nullptr;
  const Bytes id33(33, 'i');
  const Bytes pub = PublicBlob();
  // Only a BitLen and 64 bytes: a blob too short to read past, acceptable only because each call
  // here must fail first.
  const Bytes pri = Cat({LE32(256), Bytes(64, 1)});
  // This agreement has only its device set; its call must fail on the 33-byte ID before anything
  // else is read.
  KivAgreement held;
  held.pDev = &device_;
  struct Case {
    const char* name;
    std::uint32_t result;
    std::uint32_t expected;
  };
  // Every call runs while the array is built, before any check. The first refused lengths are 509
  // for signing, 377 for verifying, 4025 for encrypting, 3961 and 513 for the two decryptions and
  // 3877 for import; IDs stop at 32 bytes.
  const Case cases[] = {
      {"sign_509", Kiv_ECCSignData(container_, data.data(), 509, out.data()), SAR_INDATALENERR},
      {"sign_null_data", Kiv_ECCSignData(container_, nullptr, 32, out.data()), SAR_INVALIDPARAMERR},
      {"sign_null_record", Kiv_ECCSignData(container_, data.data(), 32, nullptr), SAR_INVALIDPARAMERR},
      {"verify_377", Kiv_ECCVerify(device_, pub.data(), data.data(), 377, out.data()), SAR_INDATALENERR},
      {"verify_null_key", Kiv_ECCVerify(device_, nullptr, data.data(), 32, out.data()), SAR_INVALIDPARAMERR},
      {"encrypt_4025", Kiv_ExtECCEncrypt(device_, pub.data(), Bytes(4025).data(), 4025, out.data()),
       SAR_INDATALENERR},
      {"decrypt_3961", Kiv_ExtECCDecrypt(device_, pri.data(), CipherBlob(3961, {}).data(), out.data(), &len),
       SAR_INDATALENERR},
      {"decrypt_null_len", Kiv_ExtECCDecrypt(device_, pri.data(), CipherBlob(1, {1}).data(), out.data(), nullptr),
       SAR_INVALIDPARAMERR},
      {"int_decrypt_513", Kiv_ECCPriDecrypt(container_, 1, CipherBlob(513, {}).data(), out.data(), &len),
       SAR_INDATALENERR},
      {"import_3877",
       Kiv_ImportECCKeyPair(container_, Cat({Bytes(76, 0), pub, CipherBlob(3877, {})}).data()),
       SAR_INDATALENERR},
      {"gen_null_blob", Kiv_GenECCKeyPair(container_, nullptr), SAR_INVALIDPARAMERR},
      {"ext_gen_null_private", Kiv_GenExtECCKey(device_, out.data(), nullptr), SAR_INVALIDPARAMERR},
      {"export_session_null_handle",
       Kiv_ECCExportSessionKey(container_, 0x401, pub.data(), out.data(), nullptr), SAR_INVALIDPARAMERR},
      {"export_public_null_len", Kiv_ExportPublicKey(container_, 1, out.data(), nullptr),
       SAR_INVALIDPARAMERR},
      {"agreement_id_33", Kiv_GenerateAgreementDataWithECC(container_, 0x401, out.data(), id33.data(), 33, &agreement),
       SAR_INVALIDPARAMERR},
      {"responder_id_33",
       Kiv_GenerateAgreementDataAndKeyWithECC(container_, 0x401, pub.data(), pub.data(), out.data(),
                                              id33.data(), 33, id33.data(), 32, &key),
       SAR_INVALIDPARAMERR},
      {"responder_sponsor_id_33",
       Kiv_GenerateAgreementDataAndKeyWithECC(container_, 0x401, pub.data(), pub.data(), out.data(),
                                              id33.data(), 32, id33.data(), 33, &key),
       SAR_INVALIDPARAMERR},
      {"sponsor_key_id_33",
       Kiv_GenerateKeyWithECC(held, pub.data(), pub.data(), id33.data(), 33, &key), SAR_INVALIDPARAMERR},
      {"ext_sign_null", Kiv_ExtECCSign(pri.data(), nullptr, 32, out.data()), SAR_INVALIDPARAMERR},
      {"ext_verify_short_digest", Kiv_ExtECCVerify(pub.data(), data.data(), 31, out.data()),
       SAR_INDATALENERR},
  };
  // SCOPED_TRACE names the failing case, since all results share one EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, c.expected);
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(agreement, nullptr);
}

// The caller's CipherLen decides how much of the record is read, not the 676-byte full form.
TEST_F(ScriptedEcc, IntDecryptReadsOnlyCipherLenBytesOfTheRecord) {
  // The record holds exactly 164 + 16 bytes: reading further would be
  // caught by the address sanitizer.
  const Bytes cipher = Counting(16, 0x31);
  const Bytes record = CipherBlob(16, cipher);
  Answer(Ok(Counting(16, 0x71)));
  Bytes plain(512, 0xEE);
  std::uint32_t len = static_cast<std::uint32_t>(plain.size());
  ASSERT_EQ(Kiv_ECCPriDecrypt(container_, 1, record.data(), plain.data(), &len), SAR_OK);
  ASSERT_EQ(Sent().size(), 1u);
  // On the card the cipher sits in a 512-byte field padded with zeros: 4 + 96 + 4 + 512 = 616
  // bytes.
  const Bytes data = Cat({kRef4, kX, kY, kHash, LE32(16), cipher, Bytes(512 - 16, 0)});
  EXPECT_EQ(data.size(), 616u);
  // INS 0xF4 with the key spec 1 in P2, and Le 16, the CipherLen.
  EXPECT_EQ(Sent()[0], Case4(0xF4, 0x00, 0x01, data, 16));
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16), Counting(16, 0x71));
  // Only the 16 answered bytes are written; the byte after them keeps its 0xEE.
  EXPECT_EQ(plain[16], 0xEE);

  // A shorter answer is reported with its real length.
  Answer(Ok(Counting(10, 0x71)));
  // The same record with spec 0; len still holds 16 from the last call and must drop to the 10
  // bytes that came.
  ASSERT_EQ(Kiv_ECCPriDecrypt(container_, 0, record.data(), plain.data(), &len), SAR_OK);
  EXPECT_EQ(len, 10u);
  EXPECT_EQ(Sent()[1][3], 0x00);  // key spec 0 as P2
}

// The answer is a big-endian length and then the plain text; a length beyond the bytes that came,
// or beyond the record's CipherLen of 8, is refused.
TEST_F(ScriptedEcc, ExtDecryptLengthFieldIsBounded) {
  struct Case {
    const char* name;
    Bytes answer;
    std::uint32_t result;
    std::uint32_t plainLen;
  };
  const Case cases[] = {
      {"exact", Ok(Cat({BE32(8), Counting(8, 1)})), SAR_OK, 8},
      {"claims_more_than_came", Ok(Cat({BE32(9), Counting(8, 1)})), SAR_CARD_STATUS_ERR, 0},
      {"claims_more_than_the_cipher", Ok(Cat({BE32(9), Counting(9, 1)})), SAR_CARD_STATUS_ERR, 0},
      {"claims_huge", Ok(Cat({BE32(0xFFFFFFFF), Counting(8, 1)})), SAR_CARD_STATUS_ERR, 0},
      {"no_length", Ok({0, 0, 8}), SAR_CARD_STATUS_ERR, 0},
      // Its own table: 6A88 is no application error here.
      {"status_6a88", {0x6A, 0x88}, SAR_CARD_STATUS_ERR, 0},
      {"status_6982", {0x69, 0x82}, SAR_USER_NOT_LOGGED_IN, 0},
  };
  const Bytes pri = Cat({LE32(256), Bytes(32, 0), Bytes(32, 0xD1)});
  const Bytes record = CipherBlob(8, Counting(8, 0x31));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    Bytes plain(64, 0xEE);
    // A sentinel: on failure the caller's length must be left as it was, like the buffer.
    std::uint32_t len = 0xAAAA;
    EXPECT_EQ(Kiv_ExtECCDecrypt(device_, pri.data(), record.data(), plain.data(), &len), c.result);
    if (c.result != SAR_OK) {
      EXPECT_EQ(plain, Bytes(64, 0xEE));
      EXPECT_EQ(len, 0xAAAAu);
      continue;
    }
    EXPECT_EQ(len, c.plainLen);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8), Counting(8, 1));
  }
  // Only the first command is checked: INS 0x7C with the private blob's BitLen, the right 32 bytes
  // of its key, X, Y, HASH, CipherLen and the cipher.
  EXPECT_EQ(Sent()[0], Case4(0x7C, 0, 0, Cat({LE32(256), Bytes(32, 0xD1), kX, kY, kHash, LE32(8),
                                              Counting(8, 0x31)}),
                             0));
  // Other operations map 6A88 by the common table.
  Answer({0x6A, 0x88});
  Bytes sig(128);
  // The same status word in the signing path becomes SAR_APPLICATION_NOT_EXISTS.
  EXPECT_EQ(Kiv_ECCSignData(container_, Counting(32, 0).data(), 32, sig.data()),
            SAR_APPLICATION_NOT_EXISTS);
}

// The answer's CipherLen must equal the plain-text length, 16 here; 17 and 15 are refused even
// when that many bytes came.
TEST_F(ScriptedEcc, ExtEncryptCipherMustMatchThePlainText) {
  struct Case {
    const char* name;
    Bytes answer;
    std::uint32_t result;
  };
  const Bytes c2 = Counting(16, 0x21);
  const Case cases[] = {
      {"exact", Ok(CipherAnswer(16, c2)), SAR_OK},
      {"longer_than_the_record", Ok(CipherAnswer(17, Counting(17, 0x21))), SAR_CARD_STATUS_ERR},
      {"shorter_than_the_plain_text", Ok(CipherAnswer(15, Counting(15, 0x21))), SAR_CARD_STATUS_ERR},
      {"claims_more_than_came", Ok(CipherAnswer(16, Counting(15, 0x21))), SAR_CARD_STATUS_ERR},
  };
  const Bytes plain = Counting(16, 0x01);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    // The record is exactly 164 + 16 bytes, so writing a 17-byte cipher would overrun it.
    Bytes record(164 + 16, 0xEE);
    EXPECT_EQ(Kiv_ExtECCEncrypt(device_, PublicBlob().data(), plain.data(), 16, record.data()),
              c.result);
    if (c.result != SAR_OK) {
      EXPECT_EQ(record, Bytes(180, 0xEE));
      continue;
    }
    // X lands right-aligned at 32..63, CipherLen at 160 and the cipher from 164.
    EXPECT_EQ(Bytes(record.begin() + 32, record.begin() + 64), kX);
    EXPECT_EQ(Bytes(record.begin() + 160, record.begin() + 164), LE32(16));
    EXPECT_EQ(Bytes(record.begin() + 164, record.end()), c2);
  }
  // INS 0x7A: the public key's BitLen, X, Y, then the plain-text length and the plain text.
  EXPECT_EQ(Sent()[0], Case4(0x7A, 0, 0, Cat({LE32(256), kX, kY, LE32(16), plain}), 0));
}

TEST_F(ScriptedEcc, ExportSessionKeyTakesTheKeyIdAfterTheCipher) {
  const Bytes c2 = Counting(16, 0x21);
  // The two bytes after the cipher are the key ID, which becomes the last two bytes of the
  // handle's KeyRef after the container prefix.
  Answer(Ok(Cat({CipherAnswer(16, c2), {0x12, 0x34}})));
  Bytes record(676, 0);
  KivSessionKey* key = nullptr;
  ASSERT_EQ(Kiv_ECCExportSessionKey(container_, 0x401, PublicBlob().data(), record.data(), &key),
            SAR_OK);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->pDev, &device_);
  EXPECT_EQ(key->ulAlgID, 0x401u);
  EXPECT_EQ(Bytes(key->KeyRef, key->KeyRef + 6), (Bytes{0x00, 0x01, 0x00, 0x02, 0x12, 0x34}));
  EXPECT_EQ(Bytes(record.begin() + 164, record.begin() + 180), c2);
  // INS 0x78: prefix, the public key's BitLen, X, Y and the algorithm ID of the session key.
  EXPECT_EQ(Sent()[0], Case4(0x78, 0, 0, Cat({kRef4, LE32(256), kX, kY, LE32(0x401)}), 0));
  Kiv_FreeHandle(key);

  struct Case {
    const char* name;
    Bytes answer;
  };
  // The ID must be two whole bytes, the cipher at most 32 bytes, and the claimed length backed by
  // bytes that came; each failure leaves both the handle and the record untouched.
  const Case bad[] = {
      {"no_key_id", Ok(CipherAnswer(16, c2))},
      {"one_key_id_byte", Ok(Cat({CipherAnswer(16, c2), {0x12}}))},
      {"cipher_over_32", Ok(Cat({CipherAnswer(33, Counting(33, 1)), {0x12, 0x34}}))},
      {"claims_more_than_came", Ok(Cat({CipherAnswer(40, c2), {0x12, 0x34}}))},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    Bytes untouched(676, 0xEE);
    KivSessionKey* none = nullptr;
    EXPECT_EQ(Kiv_ECCExportSessionKey(container_, 0x401, PublicBlob().data(), untouched.data(), &none),
              SAR_CARD_STATUS_ERR);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(untouched, Bytes(676, 0xEE));
  }
}

// The SM2 answer is a big-endian bit length and X, Y; the RSA answer a 1024-bit length, 128
// modulus bytes and a 4-byte exponent.
TEST_F(ScriptedEcc, ExportPublicKeyForms) {
  const Bytes sm2 = Ok(Cat({BE32(256), kX, kY}));
  const Bytes rsa = Ok(Cat({BE32(1024), Counting(128, 1), {0, 1, 0, 1}}));

  // The library's form: NULL asks nothing.
  std::uint32_t len = 0;
  // A null buffer returns 268, a size that holds either key form, without a command.
  ASSERT_EQ(Kiv_ExportPublicKey(container_, 1, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 268u);
  EXPECT_TRUE(Sent().empty());

  Answer(sm2);
  Bytes blob(268, 0xEE);
  len = static_cast<std::uint32_t>(blob.size());
  ASSERT_EQ(Kiv_ExportPublicKey(container_, 1, blob.data(), &len), SAR_OK);
  // The size written back is the SM2 blob's 132, not the 268 offered.
  EXPECT_EQ(len, 132u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 132), PublicBlob());  // zeroed first
  // Key spec 1 is sent as P1 0, with no Le.
  EXPECT_EQ(Sent()[0], Case4(0x88, 0x00, 0x00, kRef4, 0));

  Answer(rsa);
  len = static_cast<std::uint32_t>(blob.size());
  ASSERT_EQ(Kiv_ExportPublicKey(container_, 0, blob.data(), &len), SAR_OK);
  // RSA needs 264: LE32 bits, a 256-byte modulus field with the 128 bytes right-aligned from 132,
  // and 4 exponent bytes.
  EXPECT_EQ(len, 264u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), LE32(1024));
  EXPECT_EQ(Bytes(blob.begin() + 4, blob.begin() + 132), Bytes(128, 0));
  EXPECT_EQ(Bytes(blob.begin() + 132, blob.begin() + 260), Counting(128, 1));
  EXPECT_EQ(Sent()[1][2], 0x01);  // P1 1: the exchange key

  // An unknown size leaves the buffer alone.
  Answer(Ok(Cat({BE32(512), Bytes(64, 1)})));
  Bytes untouched(268, 0xEE);
  len = static_cast<std::uint32_t>(untouched.size());
  // A 512-bit length matches neither form, so the call fails before the buffer is touched.
  EXPECT_EQ(Kiv_ExportPublicKey(container_, 1, untouched.data(), &len), SAR_KEYINFOTYPEERR);
  EXPECT_EQ(untouched, Bytes(268, 0xEE));

  // The standard form asks the card even for the length.
  struct Case {
    const char* name;
    Bytes answer;
    bool withBuffer;
    std::uint32_t len;
  };
  // Here RSA is 268 bytes: two 4-byte fields, then modulus and exponent, with the modulus
  // right-aligned to end at 264.
  const Case cases[] = {
      {"sm2_length", sm2, false, 132},
      {"rsa_length", rsa, false, 268},
      {"sm2", sm2, true, 132},
      {"rsa", rsa, true, 268},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case, even one with a null buffer, must add exactly one command.
    const std::size_t before = Sent().size();
    Answer(c.answer);
    Bytes standard(268, 0xEE);
    len = static_cast<std::uint32_t>(standard.size());
    ASSERT_EQ(pemberx::ExportStandardPublicKey(container_, 1,
                                               c.withBuffer ? standard.data() : nullptr, &len),
              SAR_OK);
    EXPECT_EQ(Sent().size(), before + 1);
    EXPECT_EQ(len, c.len);
    if (!c.withBuffer) {
      EXPECT_EQ(standard, Bytes(268, 0xEE));
    } else if (c.len == 268) {
      EXPECT_EQ(Bytes(standard.begin(), standard.begin() + 8), Cat({LE32(0x00010000), LE32(1024)}));
      EXPECT_EQ(Bytes(standard.begin() + 136, standard.end()), Cat({Counting(128, 1), {0, 1, 0, 1}}));
    } else {
      EXPECT_EQ(Bytes(standard.begin(), standard.begin() + 132), PublicBlob());
      // The byte past the 132-byte SM2 blob is left alone.
      EXPECT_EQ(standard[132], 0xEE);
    }
  }
}

TEST_F(ScriptedEcc, AgreementCarriesBothIdentities) {
  // 32 is the largest ID length; 33 was refused in RefusedBeforeAnyCommand.
  const Bytes sponsorId(32, 'S');  // 32 bytes are accepted
  const Bytes responderId = {'R', 'e', 's'};
  Answer(Ok(Cat({{0, 0, 1, 0}, kX, kY})));
  Bytes temp(132, 0);
  KivAgreement* agreement = nullptr;
  ASSERT_EQ(Kiv_GenerateAgreementDataWithECC(container_, 0x401, temp.data(), sponsorId.data(), 32,
                                             &agreement),
            SAR_OK);
  ASSERT_NE(agreement, nullptr);
  EXPECT_EQ(temp, PublicBlob());
  // INS 0x82 with the prefix and algorithm 0x401; the answer after the 4-byte lead fills the
  // temporary public blob.
  EXPECT_EQ(Sent()[0], Case4(0x82, 0, 0, Cat({kRef4, LE32(0x401)}), 0));

  // Responder: sponsor's keys and ID first; KeyID at 70-71 of the answer.
  const Bytes pub = PublicBlob();
  Answer(Ok(Cat({{0, 0, 1, 0}, kX, kY, {0xFF, 0xFF}, {0x00, 0x07}})));
  KivSessionKey* responderKey = nullptr;
  ASSERT_EQ(Kiv_GenerateAgreementDataAndKeyWithECC(container_, 0x402, pub.data(), pub.data(),
                                                   temp.data(), responderId.data(), 3,
                                                   sponsorId.data(), 32, &responderKey),
            SAR_OK);
  EXPECT_EQ(Bytes(responderKey->KeyRef, responderKey->KeyRef + 6),
            (Bytes{0x00, 0x01, 0x00, 0x02, 0x00, 0x07}));
  EXPECT_EQ(responderKey->ulAlgID, 0x402u);
  const Bytes epub = Cat({LE32(256), kX, kY});
  // The responder's own algorithm ID 0x402 is sent, and the sponsor's ID precedes its own, each
  // after a little-endian length.
  EXPECT_EQ(Sent()[1], Case4(0x84, 0, 0,
                             Cat({kRef4, LE32(0x402), epub, epub, LE32(32), sponsorId, LE32(3),
                                  responderId}),
                             0));

  // Sponsor: responder's keys and ID, then its own ID from the agreement.
  Answer(Ok({0xFF, 0xFF, 0x00, 0x09}));
  KivSessionKey* sponsorKey = nullptr;
  ASSERT_EQ(Kiv_GenerateKeyWithECC(*agreement, pub.data(), pub.data(), responderId.data(), 3,
                                   &sponsorKey),
            SAR_OK);
  EXPECT_EQ(sponsorKey->ulAlgID, 0x401u);  // the agreement's
  EXPECT_EQ(Bytes(sponsorKey->KeyRef, sponsorKey->KeyRef + 6),
            (Bytes{0x00, 0x01, 0x00, 0x02, 0x00, 0x09}));
  // Le 4 asks for that answer; the algorithm comes from the agreement, the responder's ID goes
  // before the sponsor's.
  EXPECT_EQ(Sent()[2], Case4(0x86, 0, 0,
                             Cat({kRef4, LE32(0x401), epub, epub, LE32(3), responderId, LE32(32),
                                  sponsorId}),
                             4));

  // A short answer gives no handle.
  Answer(Ok({0xFF, 0xFF, 0x00}));
  KivSessionKey* none = nullptr;
  EXPECT_EQ(Kiv_GenerateKeyWithECC(*agreement, pub.data(), pub.data(), responderId.data(), 3, &none),
            SAR_CARD_STATUS_ERR);
  EXPECT_EQ(none, nullptr);

  Kiv_FreeHandle(sponsorKey);
  Kiv_FreeHandle(responderKey);
  Kiv_FreeHandle(agreement);
}

}  // namespace
