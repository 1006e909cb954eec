// Encryption and decryption under session keys: results equal OpenSSL's in
// one command and in updates of odd sizes, padding, the order of steps, the
// checks of the init, SM1 refusal and its stand-in, and the host's device
// authentication through these commands.
#include "cipher_host.h"

namespace tokensim::test {
namespace {

// The same 16-byte key is imported into the card and given to OpenSSL, so the card's output can be
// compared byte for byte with the reference.
const Bytes kKey = fromHex("0123456789ABCDEFFEDCBA9876543210");
// runCipher sends this IV only for identifiers whose low byte is 0x02. opensslSm4 receives it
// every time, so for ECB it must have no effect on the reference.
const Bytes kIv = fromHex("000102030405060708090A0B0C0D0E0F");

// Imports the key as a session key and expects 0x9000. plainKeyRef turns the answer's data into
// the KeyRef that every later init, update and final carries.
Bytes setKey(Card& card, const Bytes& key = kKey) {
  const auto answer = card.process(importSymmKey(key));
  EXPECT_EQ(swOf(answer), 0x9000);
  return plainKeyRef(dataOf(answer));
}

// Holds the status word of the last command sent and the output of all commands joined in order. A
// failed init leaves `out` empty.
struct Run {
  std::uint16_t sw = 0x9000;
  Bytes out;
};

// Runs init, then the pieces as updates (or one one-shot command when
// `pieces` is empty), then the final; every update answer must be whole
// blocks.
Run runCipher(Card& card, const Bytes& ref, bool encrypt, std::uint32_t algId, std::uint32_t padding,
              const Bytes& data, const std::vector<std::size_t>& pieces) {
  Run run;
  // Identifiers whose low byte is 0x02 are treated as CBC and get kIv, the same rule
  // TripleDesEqualsOpenSsl uses for its cbc flag. ECB identifiers send an empty IV.
  const Bytes iv = (algId & 0xFF) == 0x02 ? kIv : Bytes{};
  run.sw = swOf(card.process(
      blockInit(encrypt ? ins::encryptInit : ins::decryptInit, ref, algId, iv, padding)));
  // If the init is refused, nothing else is sent, and the caller sees the init's status word.
  if (run.sw != 0x9000) return run;
  // In the one-shot path a single command carries all the data and its answer is the whole result.
  // No final is sent.
  if (pieces.empty()) {
    const auto a = card.process(keyStep(encrypt ? ins::encrypt : ins::decrypt, ref, data));
    run.sw = swOf(a);
    run.out = dataOf(a);
    return run;
  }
  std::size_t at = 0;
  // Piece sizes repeat in a cycle, and the last piece is cut to what remains. For 80 bytes with
  // {1, 30, 7}, the pieces are 1, 30, 7, 1, 30, 7, then 1 and 3. With empty data the loop never
  // runs and only the final is sent.
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    const auto a = card.process(keyStep(encrypt ? ins::encryptUpdate : ins::decryptUpdate, ref,
                                        Bytes(data.begin() + at, data.begin() + at + n)));
    at += n;
    run.sw = swOf(a);
    // The first refused update ends the run without a final, keeping the output gathered so far.
    if (run.sw != 0x9000) return run;
    // The card answers only whole 16-byte blocks and keeps any remainder for the next update or
    // the final.
    EXPECT_EQ(dataOf(a).size() % 16, 0u);
    const Bytes part = dataOf(a);
    run.out.insert(run.out.end(), part.begin(), part.end());
  }
  // The final carries no data. Its answer is the tail the card still held, including any padding
  // block, and its status is the run's result.
  const auto a = card.process(keyStep(encrypt ? ins::encryptFinal : ins::decryptFinal, ref, {}));
  run.sw = swOf(a);
  const Bytes part = dataOf(a);
  run.out.insert(run.out.end(), part.begin(), part.end());
  return run;
}

// `padding` is 1 for padding and 0 for none, matching the `c.padding == 1` passed to OpenSSL.
// `length` is the size of the patterned plaintext.
struct CipherCase {
  std::uint32_t algId;
  std::uint32_t padding;
  std::size_t length;
  std::vector<std::size_t> pieces;  // empty: one-shot
};

TEST(Cipher, EqualsOpenSslAndDecryptsBack) {
  // Unpadded cases use lengths that are multiples of 16. Padded cases include 0 and 15, which
  // OpenSSL encrypts to one 16-byte block, and 37, which becomes 48.
  const CipherCase cases[] = {
      {kSm4Ecb, 0, 16, {}},        {kSm4Ecb, 0, 64, {}},         {kSm4Ecb, 0, 48, {5, 17, 26}},
      {kSm4Cbc, 0, 16, {}},        {kSm4Cbc, 0, 96, {}},         {kSm4Cbc, 0, 80, {1, 30, 7}},
      {kSm4Ecb, 1, 0, {}},         {kSm4Ecb, 1, 37, {}},         {kSm4Ecb, 1, 37, {7, 13}},
      {kSm4Cbc, 1, 0, {}},         {kSm4Cbc, 1, 15, {}},         {kSm4Cbc, 1, 32, {}},
      {kSm4Cbc, 1, 100, {16}},     {kSm4Cbc, 1, 100, {3, 29, 11}}, {kSm4Cbc, 1, 48, {16, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "alg " << std::hex << c.algId << " padding " << c.padding
                                    << std::dec << " length " << c.length << " pieces "
                                    << c.pieces.size());
    // Each case uses a fresh card, so no operation or key left by an earlier case can change its
    // result.
    Card card = Card::factory({});
    const Bytes ref = setKey(card);
    const bool cbc = c.algId == kSm4Cbc;
    const Bytes plain = patterned(c.length);
    const auto expected = opensslSm4(true, cbc, c.padding == 1, kKey, kIv, plain);
    // opensslSm4 yields no value if the reference computation fails, and then the case stops here.
    ASSERT_TRUE(expected);

    const auto enc = runCipher(card, ref, true, c.algId, c.padding, plain, c.pieces);
    ASSERT_EQ(enc.sw, 0x9000);
    EXPECT_EQ(enc.out, *expected);

    // The decryption reuses the same KeyRef and the same pieces, and takes OpenSSL's ciphertext as
    // input. A round trip through the card alone would not catch an error that encryption and
    // decryption share.
    const auto dec = runCipher(card, ref, false, c.algId, c.padding, *expected, c.pieces);
    ASSERT_EQ(dec.sw, 0x9000);
    EXPECT_EQ(dec.out, plain);
  }
}

// A padded decryption keeps its last block back until the final, which
// takes the padding off.
TEST(Cipher, PaddedDecryptionHoldsTheLastBlock) {
  Card card = Card::factory({});
  const Bytes ref = setKey(card);
  // With padding, 20 bytes become 32 bytes of ciphertext: one full block, then 4 data bytes and 12
  // padding bytes.
  const Bytes plain = patterned(20);
  const auto cipher = opensslSm4(true, true, true, kKey, kIv, plain);
  ASSERT_TRUE(cipher && cipher->size() == 32);
  ASSERT_EQ(swOf(card.process(blockInit(ins::decryptInit, ref, kSm4Cbc, kIv, 1))), 0x9000);
  const auto first = card.process(keyStep(ins::decryptUpdate, ref, Bytes(cipher->begin(), cipher->begin() + 16)));
  // The first block answers only the status bytes, because the card cannot yet know whether this
  // block is the last one and carries padding.
  EXPECT_EQ(first, Bytes({0x90, 0x00}));
  const auto second = card.process(keyStep(ins::decryptUpdate, ref, Bytes(cipher->begin() + 16, cipher->end())));
  // When the second block arrives, the card releases the first block's plaintext and holds back
  // the second.
  EXPECT_EQ(dataOf(second), Bytes(plain.begin(), plain.begin() + 16));
  const auto last = card.process(keyStep(ins::decryptFinal, ref, {}));
  // The final decrypts the held block and removes the 12 padding bytes, leaving the last 4 bytes
  // of the plaintext.
  EXPECT_EQ(dataOf(last), Bytes(plain.begin() + 16, plain.end()));
  EXPECT_EQ(swOf(last), 0x9000);
}

TEST(Cipher, FinalsRefuseWhatDoesNotEndOnABlock) {
  struct Case {
    const char* what;
    bool encrypt;
    std::uint32_t padding;
    Bytes data;
    std::uint16_t sw;
  };
  // Five bytes with padding give one 16-byte block whose padding is valid. This is the only case
  // below that is expected to succeed.
  const auto goodCipher = *opensslSm4(true, true, true, kKey, kIv, patterned(5));
  // Decrypts to a last byte of 0x00: no valid padding.
  const auto badPadding = *opensslSm4(true, true, false, kKey, kIv, Bytes(16, 0));
  // Decrypts to ... 02 03: the count says two bytes, they differ.
  Bytes mixed(16, 0x02);
  mixed[14] = 0x03;
  // Encrypted without padding, so the card's padded decryption reads the raw bytes as padding.
  const auto mixedPadding = *opensslSm4(true, true, false, kKey, kIv, mixed);
  // Length errors come first: data that does not fill whole blocks, and an empty padded
  // decryption, which has no block to take padding from. Blocks of the right length that hold bad
  // padding are refused with a different word.
  const Case cases[] = {
      {"encrypt, no padding, 20 bytes", true, 0, patterned(20), 0x6700},
      {"decrypt, no padding, 20 bytes", false, 0, patterned(20), 0x6700},
      {"decrypt, padding, 0 bytes", false, 1, {}, 0x6700},
      {"decrypt, padding, 24 bytes", false, 1, patterned(24), 0x6700},
      {"decrypt, padding byte 00", false, 1, badPadding, 0x6A80},
      {"decrypt, padding bytes differ", false, 1, mixedPadding, 0x6A80},
      {"decrypt, good padding", false, 1, goodCipher, 0x9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is run once as a one-shot and once in 7-byte updates. The same status is expected
    // from whichever step reports it.
    for (const bool oneShot : {true, false}) {
      Card card = Card::factory({});
      const Bytes ref = setKey(card);
      const auto run = runCipher(card, ref, c.encrypt, kSm4Cbc, c.padding, c.data,
                                 oneShot ? std::vector<std::size_t>{} : std::vector<std::size_t>{7});
      EXPECT_EQ(run.sw, c.sw);
      // Whatever the outcome, the operation has ended.
      EXPECT_EQ(swOf(card.process(keyStep(c.encrypt ? ins::encryptFinal : ins::decryptFinal, ref, {}))),
                0x6985);
    }
  }
}

TEST(Cipher, StepsNeedTheirOperation) {
  Card card = Card::factory({});
  const Bytes ref = setKey(card);
  // A single whole block, so that length is never the reason for a refusal in this test.
  const Bytes block = patterned(16);
  // Nothing started.
  EXPECT_EQ(swOf(card.process(keyStep(ins::encrypt, ref, block))), 0x6985);
  EXPECT_EQ(swOf(card.process(keyStep(ins::decryptUpdate, ref, block))), 0x6985);
  // A decryption does not take encryption steps, and the reverse.
  ASSERT_EQ(swOf(card.process(blockInit(ins::decryptInit, ref, kSm4Ecb, {}, 0))), 0x9000);
  EXPECT_EQ(swOf(card.process(keyStep(ins::encryptUpdate, ref, block))), 0x6985);
  // An encryption init replaces the decryption.
  ASSERT_EQ(swOf(card.process(blockInit(ins::encryptInit, ref, kSm4Ecb, {}, 0))), 0x9000);
  EXPECT_EQ(swOf(card.process(keyStep(ins::decryptUpdate, ref, block))), 0x6985);
  // A one-shot command ends its operation.
  const auto once = card.process(keyStep(ins::encrypt, ref, block, 16));
  // The reference is OpenSSL ECB without padding and with an empty IV.
  EXPECT_EQ(dataOf(once), *opensslSm4(true, false, false, kKey, {}, block));
  EXPECT_EQ(swOf(card.process(keyStep(ins::encrypt, ref, block))), 0x6985);
  // A final carries the KeyRef only.
  ASSERT_EQ(swOf(card.process(blockInit(ins::encryptInit, ref, kSm4Ecb, {}, 0))), 0x9000);
  // A final that carries data besides the KeyRef is refused on length.
  EXPECT_EQ(swOf(card.process(keyStep(ins::encryptFinal, ref, block))), 0x6700);
  // A KeyRef cut to five bytes is also refused on length, not as an unknown key.
  EXPECT_EQ(swOf(card.process(keyStep(ins::encryptUpdate, Bytes(ref.begin(), ref.begin() + 5), {}))),
            0x6700);
}

TEST(Cipher, KeyRefMustNameAKey) {
  Card card = Card::factory({});
  const Bytes ref = setKey(card);
  Bytes otherId = ref;
  // Flipping one bit of byte 5 gives a KeyRef for a key that was never imported.
  otherId[5] ^= 0x40;
  Bytes otherApp = ref;
  otherApp[1] = 0x01;  // the same KeyID under an AppID it does not belong to
  for (const auto& bad : {otherId, otherApp}) {
    EXPECT_EQ(swOf(card.process(blockInit(ins::encryptInit, bad, kSm4Ecb, {}, 0))), 0x6A88);
    // The update is sent without any running operation. It still answers 0x6A88, not the 0x6985
    // that StepsNeedTheirOperation gets, so the KeyRef is checked before the operation is.
    EXPECT_EQ(swOf(card.process(keyStep(ins::encryptUpdate, bad, patterned(16)))), 0x6A88);
  }
}

TEST(Cipher, InitRefusesWhatTheCardCannotDo) {
  Card card = Card::factory({});
  const Bytes ref = setKey(card);
  // The card accepts an 8-byte key at import, since setKey expects 0x9000. Only the SM4 init below
  // refuses it.
  const Bytes shortKeyRef = setKey(card, patterned(8));
  const Bytes goodInit = blockInit(ins::encryptInit, ref, kSm4Cbc, kIv, 0);
  Bytes badP1 = goodInit;
  // Byte 2 of the command is P1.
  badP1[2] = 1;
  Bytes longIvLength = goodInit;  // IVLen 17, one byte more than follows
  // The data starts after a 7-byte header (Lc sits in bytes 5 and 6). Byte 7 + 10 is therefore the
  // IVLen field, which is set one byte longer than the IV that follows it.
  longIvLength[7 + 10] = 17;
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } cases[] = {
      {"good", goodInit, 0x9000},
      {"P1 not 00", badP1, 0x6A86},
      {"IVLen beyond the data", longIvLength, 0x6700},
      {"IVLen 33", blockInit(ins::encryptInit, ref, kSm4Cbc, Bytes(33, 1), 0), 0x6700},
      {"CBC with an 8-byte IV", blockInit(ins::encryptInit, ref, kSm4Cbc, Bytes(8, 1), 0), 0x6A86},
      {"ECB ignores the IV", blockInit(ins::encryptInit, ref, kSm4Ecb, Bytes(8, 1), 0), 0x9000},
      {"padding type 2", blockInit(ins::encryptInit, ref, kSm4Cbc, kIv, 2), 0x6A86},
      {"a MAC identifier", blockInit(ins::encryptInit, ref, kSm4Mac, kIv, 0), 0x6A86},
      {"unknown algorithm", blockInit(ins::decryptInit, ref, 0x1001, {}, 0), 0x6A86},
      {"SM1 refused", blockInit(ins::encryptInit, ref, kSm1Ecb, {}, 0), 0x6A86},
      {"8-byte key for SM4", blockInit(ins::encryptInit, shortKeyRef, kSm4Ecb, {}, 0), 0x6A86},
  };
  // All the cases run on one card, and each is judged only by its own status word.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(swOf(card.process(c.apdu)), c.sw);
  }
}

// With the stand-in, the SM1 identifiers run SM4 underneath.
TEST(Cipher, Sm1StandInRunsSm4) {
  FactorySettings settings;
  settings.sm1StandIn = true;
  Card card = Card::factory(settings);
  const Bytes ref = setKey(card);
  const Bytes plain = patterned(40);
  // Both SM1 identifiers are run with padding in 9-byte updates. Each must equal OpenSSL SM4 in
  // the matching mode with the same key and IV.
  for (const auto& [sm1, cbc] : {std::pair{kSm1Ecb, false}, std::pair{kSm1Cbc, true}}) {
    const auto run = runCipher(card, ref, true, sm1, 1, plain, {9});
    ASSERT_EQ(run.sw, 0x9000);
    EXPECT_EQ(run.out, *opensslSm4(true, cbc, true, kKey, kIv, plain));
  }
  // describe() names the mode in force. A card made with default settings reports SM1 as refused.
  EXPECT_NE(card.describe().find("SM1 stand-in (SM4)"), std::string::npos);
  EXPECT_NE(Card::factory({}).describe().find("SM1: refused"), std::string::npos);
}

// A one-shot encryption with padding answers more than it received, so a
// host that asks for exactly its data length is refused.
TEST(Cipher, OneShotPaddedAnswerIsLongerThanTheData) {
  Card card = Card::factory({});
  const Bytes ref = setKey(card);
  ASSERT_EQ(swOf(card.process(blockInit(ins::encryptInit, ref, kSm4Ecb, {}, 1))), 0x9000);
  // Sixteen bytes with padding encrypt to 32, so an answer limited to 16 is refused.
  EXPECT_EQ(swOf(card.process(keyStep(ins::encrypt, ref, patterned(16), 16))), 0x6700);
  // The init is repeated because the refused one-shot ended the operation.
  ASSERT_EQ(swOf(card.process(blockInit(ins::encryptInit, ref, kSm4Ecb, {}, 1))), 0x9000);
  // An answer length of 0 accepts any length. Sixteen bytes plus a full padding block make 32.
  EXPECT_EQ(dataOf(card.process(keyStep(ins::encrypt, ref, patterned(16), 0))).size(), 32u);
}

// The host's device authentication: GEN RANDOM 8, the device key set in
// plain, ECB without padding, one ENCRYPT of the challenge and eight zero
// bytes, DEVICE AUTH with the result.
TEST(Cipher, DeviceAuthenticationThroughTheCipherCommands) {
  Card card = Card::factory({});
  // An 8-byte challenge from the card, which DEVICE AUTH checks against.
  const Bytes challenge = dataOf(card.process(genRandom(8)));
  // The device key is imported as an ordinary session key. A default card's own device key is
  // kDefaultDevKey, which is why the cryptogram is accepted.
  const Bytes ref = setKey(card, Bytes(kDefaultDevKey.begin(), kDefaultDevKey.end()));
  ASSERT_EQ(swOf(card.process(blockInit(ins::encryptInit, ref, kSm4Ecb, {}, 0))), 0x9000);
  Bytes block = challenge;
  // Zero-filling to 16 bytes makes one SM4 block: the challenge followed by eight zero bytes.
  block.resize(16, 0);
  const auto cryptogram = card.process(keyStep(ins::encrypt, ref, block, 16));
  ASSERT_EQ(swOf(cryptogram), 0x9000);
  EXPECT_EQ(swOf(card.process(devAuth(dataOf(cryptogram)))), 0x9000);
}

}  // namespace
}  // namespace tokensim::test

namespace tokensim::test {
namespace {

// OpenSSL's DES-EDE (16-byte key) or DES-EDE3 (24) in one go.
Bytes opensslTripleDes(bool encrypt, bool cbc, bool padding, const Bytes& key, const Bytes& iv,
                       const Bytes& in) {
  // A 24-byte key selects three-key DES-EDE3. Any other length selects two-key DES-EDE. The low
  // byte of the identifier decides between CBC and ECB.
  const EVP_CIPHER* cipher = key.size() == 24 ? (cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb())
                                              : (cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb());
  // The context is freed by unique_ptr on every return path, including after a failed EXPECT.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  // The buffer holds the input plus 16 bytes, more than the at most one 8-byte block that padding
  // adds. It is cut to the written size at the end.
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), cbc ? iv.data() : nullptr,
                              encrypt ? 1 : 0), 1);
  // Padding is set after the init, because EVP_CipherInit_ex turns padding back on.
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  // For the unpadded cases this succeeds only because their lengths, 24 and 32, are multiples of
  // 8.
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail), 1);
  // The output is the update bytes followed by the final's tail.
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// One init, then one command or updates of `piece` bytes and the final.
Run runTripleDes(Card& card, const Bytes& ref, bool encrypt, std::uint32_t algId,
                 std::uint32_t padding, const Bytes& iv, const Bytes& data, std::size_t piece) {
  Run run;
  run.sw = swOf(card.process(
      blockInit(encrypt ? ins::encryptInit : ins::decryptInit, ref, algId, iv, padding)));
  if (run.sw != 0x9000) return run;
  // A piece of 0 means one command, whose answer is the whole result.
  if (piece == 0) {
    const auto a = card.process(keyStep(encrypt ? ins::encrypt : ins::decrypt, ref, data));
    return {swOf(a), dataOf(a)};
  }
  // Updates use a fixed piece size, with a shorter last piece. For 50 bytes in pieces of 3, that
  // is sixteen 3-byte updates and one of 2.
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::size_t n = std::min(piece, data.size() - at);
    const auto a = card.process(keyStep(encrypt ? ins::encryptUpdate : ins::decryptUpdate, ref,
                                        Bytes(data.begin() + at, data.begin() + at + n)));
    // Unlike runCipher, a refused update discards the output gathered so far.
    if (swOf(a) != 0x9000) return {swOf(a), {}};
    // Triple DES works on 8-byte blocks, so each update answer must be a multiple of 8.
    EXPECT_EQ(dataOf(a).size() % 8, 0u);
    run.out = cat({run.out, dataOf(a)});
  }
  const auto a = card.process(keyStep(encrypt ? ins::encryptFinal : ins::decryptFinal, ref, {}));
  run.sw = swOf(a);
  run.out = cat({run.out, dataOf(a)});
  return run;
}

TEST(Cipher, TripleDesEqualsOpenSsl) {
  const struct {
    std::uint32_t algId;
    std::size_t keyLength;
    std::uint32_t padding;
    std::size_t length;
    std::size_t piece;  // 0: one command
  } cases[] = {
      {0x2001, 16, 0, 24, 0}, {0x2001, 16, 1, 7, 0},  {0x2002, 16, 1, 21, 0}, {0x2002, 16, 1, 40, 5},
      {0x4001, 24, 1, 8, 0},  {0x4001, 24, 0, 32, 3}, {0x4002, 24, 0, 32, 0}, {0x4002, 24, 1, 50, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.algId << std::dec << " padding " << c.padding
                                    << " length " << c.length << " piece " << c.piece);
    Card card = Card::factory({});
    const Bytes key = patterned(c.keyLength, 3);
    const Bytes ref = setKey(card, key);
    const bool cbc = (c.algId & 0xFF) == 0x02;
    // The IV is the last 8 bytes of kIv, one DES block.
    const Bytes iv = cbc ? Bytes(kIv.begin() + 8, kIv.end()) : Bytes{};
    const Bytes plain = patterned(c.length);
    const Bytes expected = opensslTripleDes(true, cbc, c.padding == 1, key, iv, plain);
    const auto enc = runTripleDes(card, ref, true, c.algId, c.padding, iv, plain, c.piece);
    ASSERT_EQ(enc.sw, 0x9000);
    EXPECT_EQ(enc.out, expected);
    // Decrypts OpenSSL's ciphertext, with the same piece size, back to the plaintext.
    const auto dec = runTripleDes(card, ref, false, c.algId, c.padding, iv, expected, c.piece);
    ASSERT_EQ(dec.sw, 0x9000);
    EXPECT_EQ(dec.out, plain);
  }
}

TEST(Cipher, TripleDesRefusals) {
  Card card = Card::factory({});
  const Bytes two = setKey(card, patterned(16));
  // Two keys on one card: a 16-byte key for the two-key identifiers and a 24-byte key for the
  // three-key ones.
  const Bytes three = setKey(card, patterned(24));
  const Bytes iv8(8, 1);
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } cases[] = {
      {"two keys, CBC, 8-byte IV", blockInit(ins::encryptInit, two, 0x2002, iv8, 1), 0x9000},
      {"three keys, CBC, no IV", blockInit(ins::encryptInit, three, 0x4002, {}, 0), 0x9000},
      {"16-byte IV", blockInit(ins::encryptInit, two, 0x2002, kIv, 1), 0x6A86},
      {"three-key identifier, 16-byte key", blockInit(ins::encryptInit, two, 0x4001, {}, 0), 0x6A86},
      {"two-key identifier, 24-byte key", blockInit(ins::decryptInit, three, 0x2001, {}, 0), 0x6A86},
      {"CFB", blockInit(ins::encryptInit, two, 0x2004, iv8, 0), 0x6A86},
      {"OFB", blockInit(ins::encryptInit, two, 0x2008, iv8, 0), 0x6A86},
      {"three keys, CFB", blockInit(ins::encryptInit, three, 0x4004, iv8, 0), 0x6A86},
      {"three keys, OFB", blockInit(ins::encryptInit, three, 0x4008, iv8, 0), 0x6A86},
      {"a MAC", blockInit(ins::macInit, two, 0x2002, iv8, 0), 0x6A86},
  };
  // All the cases share one card, and each is judged by its own status word.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(swOf(card.process(c.apdu)), c.sw);
  }
}

}  // namespace
}  // namespace tokensim::test
