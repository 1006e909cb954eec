// The SKF key records byte for byte: the interface structs, laying them
// into card data and filling them from card answers.
#include "key_records.h"

#include "skf/skf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace records = pemberx::records;

// `n` bytes counting up from `first`.
Bytes Counting(std::size_t n, std::uint8_t first) {
  // std::iota on uint8_t wraps past 255, so Counting(260, 0) runs 0..255 and then 0..3. The tests
  // only compare whole ranges, so the wrap changes nothing they check.
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// Gives the raw bytes of an interface struct, so the record views and fillers work on the same
// memory that the test then inspects. The non-const overload lets the Out views write into it.
template <typename Record>
const std::uint8_t* BytesOf(const Record& r) {
  return reinterpret_cast<const std::uint8_t*>(&r);
}
template <typename Record>
std::uint8_t* BytesOf(Record& r) {
  return reinterpret_cast<std::uint8_t*>(&r);
}

// Offset of `part` inside `whole`.
std::size_t OffsetIn(const void* whole, const void* part) {
  return static_cast<std::size_t>(static_cast<const std::uint8_t*>(part) -
                                  static_cast<const std::uint8_t*>(whole));
}

// The record helpers work at fixed byte offsets, so these sizes must hold. For example 268 = 4
// AlgID + 4 BitLen + 256 modulus + 4 exponent, and 1160 = 520 + 5 × 128 CRT fields. Cipher at 164
// is 64 X + 64 Y + 32 HASH + 4 CipherLen, and 208 is 12 header bytes + 64 encrypted key + 132
// public key.
TEST(Records, StructSizesOnThisPlatform) {
  EXPECT_EQ(sizeof(RSAPUBLICKEYBLOB), 268u);
  EXPECT_EQ(sizeof(RSAPUBLICKEYBLOBEX), 264u);
  EXPECT_EQ(sizeof(RSAPRIVATEKEYBLOBEX), 1160u);
  EXPECT_EQ(sizeof(ECCPUBLICKEYBLOB), 132u);
  EXPECT_EQ(sizeof(ECCPRIVATEKEYBLOB), 68u);
  EXPECT_EQ(offsetof(ECCCIPHERBLOB, Cipher), 164u);
  EXPECT_EQ(sizeof(ECCSIGNATUREBLOB), 128u);
  EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), 208u);
  EXPECT_EQ(sizeof(BLOCKCIPHERPARAM), 44u);
  EXPECT_EQ(ECCCIPHERBLOB_FULL_LEN, 676);
  EXPECT_EQ(SGD_SM2_3, 0x00020400u);
  EXPECT_EQ(SGD_RSA, 0x00010000u);
}

TEST(Records, Rsa1024ModulusSitsAtTheRightEnd) {
  // A 1024-bit key in an RSAPUBLICKEYBLOBEX from a card answer: modulus
  // (128) and exponent (4).
  const Bytes answer = [] {
    // The answer is 132 bytes: a 128-byte modulus counting from 1, then a 4-byte big-endian
    // exponent 65537.
    Bytes a = Counting(128, 1);
    a.insert(a.end(), {0x00, 0x01, 0x00, 0x01});
    return a;
  }();
  RSAPUBLICKEYBLOBEX ex{};
  ASSERT_TRUE(records::FillRsaPublicKeyEx(
      records::RsaPublicKeyBlobExOut(BytesOf(ex), sizeof ex), 1024, answer));
  EXPECT_EQ(ex.BitLen, 1024u);
  // The fill right-aligns a 1024-bit modulus in the 256-byte field. Its 128 bytes go to 4 + (256 −
  // 128) = 132, and the left 128 bytes are zeroed.
  EXPECT_TRUE(std::all_of(ex.Modulus, ex.Modulus + 128, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(Bytes(BytesOf(ex) + 132, BytesOf(ex) + 260), Counting(128, 1));
  EXPECT_EQ(Bytes(ex.PublicExponent, ex.PublicExponent + 4), (Bytes{0x00, 0x01, 0x00, 0x01}));

  // The same key laid into card form: only the significant 128 bytes.
  const std::optional<pemberx::RsaPublicKey> key =
      records::RsaPublicKeyOf(records::RsaPublicKeyBlobEx(BytesOf(ex), sizeof ex));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bitLen, 1024u);
  // The view points into `ex` at 132 and is 128 bytes long, so only the significant modulus bytes
  // are sent. The exponent sits at 4 + 256 = 260.
  EXPECT_EQ(OffsetIn(&ex, key->modulus.data()), 132u);
  EXPECT_EQ(key->modulus.size(), 128u);
  EXPECT_EQ(OffsetIn(&ex, key->exponent.data()), 260u);

  // In the standard record the same modulus is at 136..263.
  RSAPUBLICKEYBLOB standard{};
  standard.AlgID = SGD_RSA;
  // Copying the Ex record behind the 4-byte AlgID shifts every field by 4, so the modulus moves
  // from 132 to 136.
  std::memcpy(&standard.BitLen, &ex, sizeof ex);
  EXPECT_EQ(Bytes(BytesOf(standard) + 136, BytesOf(standard) + 264), Counting(128, 1));
  // Skipping kRsaBlobAlgIdSize lets the same Ex view read a standard record. The modulus offset
  // then comes out as 136.
  const std::optional<pemberx::RsaPublicKey> fromStandard = records::RsaPublicKeyOf(
      records::RsaPublicKeyBlobEx(BytesOf(standard) + records::kRsaBlobAlgIdSize, sizeof ex));
  ASSERT_TRUE(fromStandard);
  EXPECT_EQ(OffsetIn(&standard, fromStandard->modulus.data()), 136u);
}

TEST(Records, Rsa2048AndOtherSizes) {
  RSAPUBLICKEYBLOBEX ex{};
  // A 2048-bit answer is 256 modulus + 4 exponent = 260 bytes. The modulus fills the whole field,
  // so it starts right after BitLen, at 4.
  const Bytes answer = Counting(260, 0);
  ASSERT_TRUE(records::FillRsaPublicKeyEx(
      records::RsaPublicKeyBlobExOut(BytesOf(ex), sizeof ex), 2048, answer));
  const auto key = records::RsaPublicKeyOf(records::RsaPublicKeyBlobEx(BytesOf(ex), sizeof ex));
  ASSERT_TRUE(key);
  EXPECT_EQ(OffsetIn(&ex, key->modulus.data()), 4u);
  EXPECT_EQ(key->modulus.size(), 256u);

  // Another size is neither laid nor filled; a short answer fills nothing.
  RSAPUBLICKEYBLOBEX untouched{};
  // Filled with 0xEE so that any write, even one of zeros, shows up in the memcmp below.
  std::memset(&untouched, 0xEE, sizeof untouched);
  const RSAPUBLICKEYBLOBEX before = untouched;
  const auto out = records::RsaPublicKeyBlobExOut(BytesOf(untouched), sizeof untouched);
  // 512 bits is not an accepted size. A 259-byte answer, on the next line, is one byte short of
  // the 260 that 2048 bits needs.
  EXPECT_FALSE(records::FillRsaPublicKeyEx(out, 512, answer));
  EXPECT_FALSE(records::FillRsaPublicKeyEx(out, 2048, Counting(259, 0)));
  EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0);
  // Reading refuses a BitLen of 1536 too, so layout and fill accept the same sizes.
  ex.BitLen = 1536;
  EXPECT_FALSE(records::RsaPublicKeyOf(records::RsaPublicKeyBlobEx(BytesOf(ex), sizeof ex)));
}

TEST(Records, RsaPrivateKeyFieldsFromAnAnswerAndIntoCardForm) {
  // A 1024-bit host pair: n (128), e (4), d (128), five CRT values (64 each).
  Bytes answer = Counting(128, 1);
  answer.insert(answer.end(), {0, 1, 0, 1});
  const Bytes d(128, 0xDD);
  answer.insert(answer.end(), d.begin(), d.end());
  for (std::uint8_t v : {0x11, 0x22, 0x33, 0x44, 0x55}) answer.insert(answer.end(), 64, v);
  // For 1024 bits the answer is 128 n + 4 e + 128 d + 5 × 64 CRT = 580 bytes.
  ASSERT_EQ(answer.size(), records::RsaKeyPairAnswerSize(1024));

  RSAPRIVATEKEYBLOBEX key{};
  ASSERT_TRUE(records::FillRsaPrivateKeyEx(
      records::RsaPrivateKeyBlobExOut(BytesOf(key), sizeof key), 1024, answer));
  EXPECT_EQ(key.BitLen, 1024u);
  // Each value is right-aligned in its field. The 128-byte d lands at index 128 of the 256-byte
  // PrivateExponent, and each 64-byte CRT value at index 64 of its 128-byte field.
  EXPECT_EQ(key.PrivateExponent[127], 0u);
  EXPECT_EQ(key.PrivateExponent[128], 0xDDu);
  EXPECT_EQ(key.Prime1[63], 0u);
  EXPECT_EQ(key.Prime1[64], 0x11u);
  EXPECT_EQ(key.Coefficient[64], 0x55u);
  EXPECT_EQ(key.Coefficient[127], 0x55u);

  const auto crt = records::RsaCrtKeyOf(records::RsaPrivateKeyBlobEx(BytesOf(key), sizeof key));
  ASSERT_TRUE(crt);
  EXPECT_EQ(crt->prime1.size(), 64u);
  // Prime1 starts at 520, so its significant half is at 584. Coefficient is the fifth 128-byte CRT
  // field, at 520 + 4 × 128 = 1032, and its half is at 1096.
  EXPECT_EQ(OffsetIn(&key, crt->prime1.data()), 520u + 64u);
  EXPECT_EQ(OffsetIn(&key, crt->coefficient.data()), 1032u + 64u);
  // The CRT values come in the order prime1, prime2, prime1 exponent, prime2 exponent,
  // coefficient, so the fourth value, 0x44, is prime2Exponent.
  EXPECT_EQ(crt->prime2Exponent[0], 0x44u);
}

TEST(Records, Sm2PublicKeyFromTheCardAnswer) {
  // 00 00 01 00, X, Y as the card answers a container's public key.
  Bytes answer = {0x00, 0x00, 0x01, 0x00};
  const Bytes x = Counting(32, 0x40), y = Counting(32, 0x80);
  answer.insert(answer.end(), x.begin(), x.end());
  answer.insert(answer.end(), y.begin(), y.end());
  // The leading word is big-endian: 00 00 01 00 is 256.
  EXPECT_EQ(records::PublicKeyAnswerBitLen(answer), 256u);
  const auto parsed = records::ParsePublicKeyAnswer(answer);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, records::PublicKeyKind::sm2);

  ECCPUBLICKEYBLOB blob{};
  ASSERT_TRUE(records::FillEccPublicKey(
      records::EccPublicKeyBlobOut(BytesOf(blob), sizeof blob), parsed->key));
  const std::uint8_t* b = BytesOf(blob);
  // BitLen is written little-endian in the record (00 01 00 00). X and Y are right-aligned in
  // 64-byte fields whose left 32 bytes are zeroed.
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(Bytes(b + 4, b + 36), Bytes(32, 0));
  EXPECT_EQ(Bytes(b + 36, b + 68), x);
  EXPECT_EQ(Bytes(b + 68, b + 100), Bytes(32, 0));
  EXPECT_EQ(Bytes(b + 100, b + 132), y);

  // And back into card form: BitLen and the right halves.
  const pemberx::EccPublicKey card = records::EccPublicKeyOf(records::EccPublicKeyBlob(b, 132));
  EXPECT_EQ(card.bitLen, 256u);
  // Reading back gives the right halves only: X at 4 + 32 = 36 and Y at 68 + 32 = 100.
  EXPECT_EQ(OffsetIn(b, card.x.data()), 36u);
  EXPECT_EQ(OffsetIn(b, card.y.data()), 100u);
}

TEST(Records, PublicKeyAnswersRefused) {
  struct Case {
    const char* name;
    Bytes answer;
  };
  // The answers are refused in turn because 512 bits is not a known size, because SM2 needs 64 key
  // bytes and RSA-1024 needs 128 + 4 = 132, and because fewer than 4 bytes carry no bit length.
  const Case cases[] = {
      {"bitlen_512", [] { Bytes a = {0, 0, 2, 0}; a.resize(4 + 64); return a; }()},
      {"sm2_short", [] { Bytes a = {0, 0, 1, 0}; a.resize(4 + 63); return a; }()},
      {"rsa1024_short", [] { Bytes a = {0, 0, 4, 0}; a.resize(4 + 131); return a; }()},
      {"no_bitlen", {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(records::ParsePublicKeyAnswer(c.answer));
  }
  Bytes rsa = {0, 0, 4, 0};
  rsa.resize(4 + 132);
  // 00 00 04 00 is 1024 bits, so the answer is RSA. The key part excludes the 4-byte lead: 136 − 4
  // = 132.
  const auto parsed = records::ParsePublicKeyAnswer(rsa);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, records::PublicKeyKind::rsa);
  EXPECT_EQ(parsed->key.size(), 132u);
}

TEST(Records, SignatureGoesToTheRightHalvesOnly) {
  Bytes answer = {0x00, 0x00, 0x01, 0x00};
  const Bytes r = Counting(32, 1), s = Counting(32, 101);
  answer.insert(answer.end(), r.begin(), r.end());
  answer.insert(answer.end(), s.begin(), s.end());
  ECCSIGNATUREBLOB sig;
  // The 0xEE fill shows that the fill writes only the right 32 bytes of r and s and leaves their
  // left halves as they were, without zeroing them.
  std::memset(&sig, 0xEE, sizeof sig);
  ASSERT_TRUE(records::FillEccSignature(
      records::EccSignatureBlobOut(BytesOf(sig), sizeof sig), answer));
  EXPECT_EQ(Bytes(sig.r, sig.r + 32), Bytes(32, 0xEE));
  EXPECT_EQ(Bytes(sig.r + 32, sig.r + 64), r);
  EXPECT_EQ(Bytes(sig.s, sig.s + 32), Bytes(32, 0xEE));
  EXPECT_EQ(Bytes(sig.s + 32, sig.s + 64), s);

  const records::EccSignature laid =
      records::EccSignatureOf(records::EccSignatureBlob(BytesOf(sig), sizeof sig));
  EXPECT_EQ(OffsetIn(&sig, laid.r.data()), 32u);
  EXPECT_EQ(OffsetIn(&sig, laid.s.data()), 96u);

  // At 67 bytes the answer is one short of 4 + 32 + 32, so it is refused before anything is
  // written.
  answer.pop_back();
  ECCSIGNATUREBLOB untouched{};
  EXPECT_FALSE(records::FillEccSignature(
      records::EccSignatureBlobOut(BytesOf(untouched), sizeof untouched), answer));
  EXPECT_EQ(untouched.r[63], 0u);
}

// A ciphertext answer: lead, X, Y, HASH, CipherLen (big-endian) claiming
// `claimed`, then `cipherBytes` bytes of cipher.
Bytes CipherAnswer(std::uint32_t claimed, std::size_t cipherBytes) {
  // The answer is 4-byte lead, then X (0xA1), Y (0xB2) and HASH (0xC3) at 32 bytes each, then the
  // length, then cipher: 104 + cipherBytes bytes in all.
  Bytes a = {0x00, 0x00, 0x01, 0x00};
  for (std::uint8_t fill : {0xA1, 0xB2, 0xC3}) a.insert(a.end(), 32, fill);
  a.insert(a.end(), {static_cast<std::uint8_t>(claimed >> 24), static_cast<std::uint8_t>(claimed >> 16),
                     static_cast<std::uint8_t>(claimed >> 8), static_cast<std::uint8_t>(claimed)});
  const Bytes cipher = Counting(cipherBytes, 1);
  a.insert(a.end(), cipher.begin(), cipher.end());
  return a;
}

TEST(Records, CipherAnswerIsBoundedBeforeItIsCopied) {
  struct Case {
    const char* name;
    Bytes answer;
    std::uint32_t max;
    bool ok;
    std::size_t size;
  };
  // The expected size is the 104-byte header plus CipherLen, so a claim of 16 gives 120 even when
  // 18 bytes of cipher follow. Bytes past CipherLen are ignored. A claim over `max`, or over the
  // bytes present, is refused, and so is 0xFFFFFFFF with only 8 bytes present. 103 bytes cannot
  // hold the length field.
  const Case cases[] = {
      {"exact", CipherAnswer(16, 16), 16, true, 120},
      {"key_id_after", CipherAnswer(16, 18), 32, true, 120},
      {"over_the_bound", CipherAnswer(17, 17), 16, false, 0},
      {"claims_more_than_came", CipherAnswer(16, 15), 512, false, 0},
      {"claims_huge", CipherAnswer(0xFFFFFFFF, 8), 0xFFFFFFFF, false, 0},
      {"no_length_field", Bytes(103, 0), 512, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = records::ParseEccCipherAnswer(c.answer, c.max);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->size, c.size);
    }
  }
}

TEST(Records, SixteenBytePlainTextGivesA180ByteCipherRecord) {
  const Bytes answer = CipherAnswer(16, 16);
  const auto parsed = records::ParseEccCipherAnswer(answer, 16);
  ASSERT_TRUE(parsed);
  Bytes record(records::kEccCipherBlobFullSize, 0xEE);
  // The fill puts X at 32 and Y at 96, the right halves of their 64-byte fields. It writes HASH at
  // 128, CipherLen little-endian at 160 and the cipher at 164, so 16 bytes of plain text end at
  // 180.
  records::FillEccCipher(record.data(), answer, *parsed);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 32), Bytes(32, 0xEE));  // left half kept
  EXPECT_EQ(Bytes(record.begin() + 32, record.begin() + 64), Bytes(32, 0xA1));
  EXPECT_EQ(Bytes(record.begin() + 96, record.begin() + 128), Bytes(32, 0xB2));
  EXPECT_EQ(Bytes(record.begin() + 128, record.begin() + 160), Bytes(32, 0xC3));
  EXPECT_EQ(Bytes(record.begin() + 160, record.begin() + 164), (Bytes{16, 0, 0, 0}));
  EXPECT_EQ(Bytes(record.begin() + 164, record.begin() + 180), Counting(16, 1));
  EXPECT_EQ(record[180], 0xEE);  // nothing past the 180 significant bytes

  // Read back: the cipher of CipherLen bytes at 164; a larger CipherLen
  // than allowed is refused from the header alone.
  const auto laid = records::EccCipherOf(record.data(), 16);
  ASSERT_TRUE(laid);
  EXPECT_EQ(OffsetIn(record.data(), laid->x.data()), 32u);
  EXPECT_EQ(OffsetIn(record.data(), laid->hash.data()), 128u);
  EXPECT_EQ(OffsetIn(record.data(), laid->cipher.data()), 164u);
  EXPECT_EQ(laid->cipher.size(), 16u);
  EXPECT_FALSE(records::EccCipherOf(record.data(), 15));
}

TEST(Records, EnvelopedKeyFields) {
  std::vector<std::uint8_t> storage(sizeof(ENVELOPEDKEYBLOB) + 15, 0);
  // The struct is laid over zeroed bytes. Its wrapped-key cipher starts at 208 + 164 = 372.
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(storage.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  // The encrypted private key and X are written to their right halves only. The view's first byte
  // being 0x5E or 0x58 shows that it starts at offset 32 of the field.
  std::memset(env->cbEncryptedPriKey + 32, 0x5E, 32);
  env->PubKey.BitLen = 256;
  std::memset(env->PubKey.XCoordinate + 32, 0x58, 32);
  env->ECCCipherBlob.CipherLen = 16;
  std::memset(storage.data() + 372, 0xC2, 16);

  // As with EccCipherOf, the second argument bounds CipherLen. The stored 16 passes here, and a
  // bound of 15 at the end is refused.
  const auto key = records::EnvelopedEccKeyOf(storage.data(), 3876);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->symmAlgId, SGD_SM4_ECB);
  EXPECT_EQ(key->bits, 256u);
  EXPECT_EQ(key->publicKey.bitLen, 256u);
  EXPECT_EQ(key->publicKey.x[0], 0x58u);
  EXPECT_EQ(key->encryptedPrivateKey[0], 0x5Eu);
  EXPECT_EQ(OffsetIn(storage.data(), key->wrappedKey.cipher.data()), 372u);
  EXPECT_EQ(key->wrappedKey.cipher.size(), 16u);
  EXPECT_FALSE(records::EnvelopedEccKeyOf(storage.data(), 15));
}

TEST(Records, BlockCipherParam) {
  BLOCKCIPHERPARAM param{};
  std::memset(param.IV, 0x1F, sizeof param.IV);
  param.IVLen = 16;
  param.PaddingType = 1;
  param.FeedBitLen = 0;
  // `bytes` views `param` without copying it, so the IVLen changes below are seen by BlockParamOf.
  const auto bytes = records::BlockCipherParamBytes(BytesOf(param), sizeof param);
  const auto block = records::BlockParamOf(SGD_SM4_CBC, bytes);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->algId, SGD_SM4_CBC);
  EXPECT_EQ(block->iv.size(), 16u);
  EXPECT_EQ(block->paddingType, 1u);
  // The IV field is 32 bytes, so an IVLen up to 32 is accepted and 33 is refused.
  param.IVLen = 32;
  EXPECT_TRUE(records::BlockParamOf(SGD_SM4_CBC, bytes));
  param.IVLen = 33;
  EXPECT_FALSE(records::BlockParamOf(SGD_SM4_CBC, bytes));
}

}  // namespace
