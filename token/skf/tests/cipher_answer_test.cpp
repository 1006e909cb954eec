// The cipher, digest, MAC and seal-data operations against a scripted card:
// the exact command bytes, what is refused before anything is sent, and
// answers that the emulated token never gives (too long, too short) that
// must not reach the caller's buffer or its reported length.
#include "cipher_ops.h"
#include "digest_ops.h"
#include "handle_records.h"
#include "handle_registry.h"
#include "seal_ops.h"

#include <gtest/gtest.h>

#include "skf/skf_results.h"

#include <array>
#include <deque>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The card's answers are queued in the order the commands will take them. `sent` records every
// command, each as its full bytes.
struct CardScript {
  std::deque<Bytes> answers;
  std::vector<Bytes> sent;
};
// The stubs below share this one script with the tests. SetUp resets it, and the loops reset it
// per case.
CardScript g_script;

}  // namespace

extern "C" {
LONG SCardBeginTransaction(SCARDHANDLE) { return SCARD_S_SUCCESS; }
LONG SCardEndTransaction(SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; }
// The stub records the command first and then takes the next answer. When the script has run out,
// the answer is a bare 90 00.
LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE command, DWORD commandLength,
                   SCARD_IO_REQUEST*, LPBYTE answer, LPDWORD answerLength) {
  g_script.sent.emplace_back(command, command + commandLength);
  Bytes next = {0x90, 0x00};
  if (!g_script.answers.empty()) {
    next = std::move(g_script.answers.front());
    g_script.answers.pop_front();
  }
  // An answer longer than the caller's buffer fails with SCARD_E_INSUFFICIENT_BUFFER. The command
  // is still recorded and the answer is still consumed.
  if (next.size() > *answerLength) return SCARD_E_INSUFFICIENT_BUFFER;
  std::copy(next.begin(), next.end(), answer);
  *answerLength = static_cast<DWORD>(next.size());
  return SCARD_S_SUCCESS;
}
}

namespace {

// `n` bytes counting up from `first`, then 90 00.
Bytes Answer(std::size_t n, std::uint8_t first = 1) {
  // Answer(3) is 01 02 03 90 00, and Answer(0) is just the status 90 00.
  Bytes a;
  for (std::size_t i = 0; i < n; ++i) a.push_back(static_cast<std::uint8_t>(first + i));
  a.push_back(0x90);
  a.push_back(0x00);
  return a;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The command data of a case-3 or case-4 command (behind its 7-byte head).
Bytes DataOf(const Bytes& command) {
  // Byte 4 is the 00 that marks an extended length, and bytes 5 and 6 are Lc. For the head 80 A4
  // 00 00 00 00 26, Lc is 38 data bytes.
  const std::size_t lc = (std::size_t{command.at(5)} << 8) | command.at(6);
  return Bytes(command.begin() + 7, command.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
}

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = {};
    device_.hCard = 7;
    key_.pDev = &device_;
    // 0x402 is SGD_SM4_CBC. The cipher init below sends it little-endian as 02 04 00 00.
    key_.ulAlgID = 0x402;
    // As the tests below show, KeyRef is the application ID (00 01), the container ID (00 02) and
    // the card's key ID (12 34).
    const std::uint8_t ref[6] = {0x00, 0x01, 0x00, 0x02, 0x12, 0x34};
    std::copy(std::begin(ref), std::end(ref), key_.KeyRef);
  }
  // This replaces the whole queue of answers rather than adding to it.
  void Script(std::initializer_list<Bytes> answers) { g_script.answers = answers; }
  const std::vector<Bytes>& Sent() const { return g_script.sent; }

  KivDevice device_;
  KivSessionKey key_;
};

// ---- session keys ------------------------------------------------------------

TEST_F(Scripted, SetSymmKeySendsTheKeyBytesOfItsAlgorithm) {
  struct Case {
    std::uint32_t algId;
    std::size_t keyBytes;
    std::uint32_t storedAlgId;
  };
  // Each algorithm sends its own key length: 8, 24 or 16 bytes. The last identifier is stored as
  // 0x401, not as itself.
  const Case cases[] = {{0x00001010, 8, 0x00001010},
                        {0x00004001, 24, 0x00004001},
                        {0x00000402, 16, 0x00000402},
                        {0x01050000, 16, 0x00000401}};
  Bytes key(24);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algId);
    g_script = {};
    // The card answers with key ID 00 09. It lands in KeyRef bytes 4 and 5 behind four zero bytes,
    // since this key belongs to no application or container.
    Script({{0x00, 0x09, 0x90, 0x00}});
    KivSessionKey* handle = nullptr;
    ASSERT_EQ(Kiv_SetSymmKey(device_, key.data(), c.algId, &handle), SAR_OK);
    pemberx::HandleOwner<KivSessionKey> owner(handle);
    ASSERT_EQ(Sent().size(), 1u);
    // The command is 80 A2, Lc 00 00 n, only the first n bytes of the 24-byte buffer, then Le 00
    // 02 for the two-byte key ID.
    EXPECT_EQ(Sent()[0], Cat({{0x80, 0xA2, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(c.keyBytes)},
                              Bytes(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(c.keyBytes)),
                              {0x00, 0x02}}));
    EXPECT_EQ(handle->ulAlgID, c.storedAlgId);
    EXPECT_EQ(Bytes(handle->KeyRef, handle->KeyRef + 6), (Bytes{0, 0, 0, 0, 0x00, 0x09}));
    EXPECT_EQ(handle->pDev, &device_);
  }
}

TEST_F(Scripted, SetSymmKeyRefusalsSendNothingAndHandOutNothing) {
  const std::array<std::uint8_t, 24> key{};
  struct Case {
    const char* name;
    std::uint32_t algId;
    bool withKey;
    std::uint32_t result;
    Bytes answer;
    std::size_t sent;
  };
  // The card's 6A86 maps to SAR_INVALIDPARAMERR. An answer with one ID byte instead of two maps to
  // SAR_CARD_STATUS_ERR.
  const Case cases[] = {
      {"unknown_algorithm", 0x00000404, true, SAR_ALG_NOT_SUPPORT, {}, 0},
      {"sm2_identifier", 0x00020100, true, SAR_ALG_NOT_SUPPORT, {}, 0},
      {"null_key", 0x00000401, false, SAR_INVALIDPARAMERR, {}, 0},
      {"card_refuses", 0x00000401, true, SAR_INVALIDPARAMERR, {0x6A, 0x86}, 1},
      {"short_key_id", 0x00000401, true, SAR_CARD_STATUS_ERR, {0x09, 0x90, 0x00}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = {};
    if (!c.answer.empty()) Script({c.answer});
    KivSessionKey* handle = nullptr;
    EXPECT_EQ(Kiv_SetSymmKey(device_, c.withKey ? key.data() : nullptr, c.algId, &handle), c.result);
    // No refusal hands out a handle, whether it happens before the command or after the card's
    // answer.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Sent().size(), c.sent);
  }
}

// An ECCCIPHERBLOB of 164 + cipherLen bytes: X, Y, HASH patterned, CipherLen
// as `claimed`.
Bytes EccCipherBlob(std::uint32_t cipherLen, std::uint32_t claimed) {
  // The layout is X at 0, Y at 64, HASH at 128, CipherLen at 160 (little-endian) and the cipher
  // from 164. Each byte is its own index, truncated to 8 bits, until CipherLen overwrites bytes
  // 160 to 163.
  Bytes blob(164 + cipherLen);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i);
  blob[160] = static_cast<std::uint8_t>(claimed);
  blob[161] = static_cast<std::uint8_t>(claimed >> 8);
  blob[162] = static_cast<std::uint8_t>(claimed >> 16);
  blob[163] = static_cast<std::uint8_t>(claimed >> 24);
  return blob;
}

TEST_F(Scripted, ImportSessionKeyLaysTheWrappedKeyInTheCardForm) {
  KivContainer container;
  container.pDev = &device_;
  container.AppID[1] = 0x01;
  container.ContainerID[1] = 0x03;
  const Bytes head = {0x00, 0x01, 0x00, 0x03, 0x02, 0x04, 0x00, 0x00};  // Ref4, SGD_SM4_CBC

  {  // RSA: 128 bytes as they are, 140 data bytes.
    const Bytes wrapped(128, 0x5C);
    Script({{0x00, 0x21, 0x90, 0x00}});
    KivSessionKey* handle = nullptr;
    ASSERT_EQ(Kiv_ImportSessionKey(container, 0x402, wrapped.data(), 128, &handle), SAR_OK);
    pemberx::HandleOwner<KivSessionKey> owner(handle);
    ASSERT_EQ(Sent().size(), 1u);
    // 140 = the 8-byte head + the 4-byte length 80 00 00 00 (128, little-endian) + the 128 wrapped
    // bytes.
    EXPECT_EQ(DataOf(Sent()[0]), Cat({head, {0x80, 0x00, 0x00, 0x00}, wrapped}));
    // The card's answer 00 21 becomes the last two KeyRef bytes, behind the container's
    // application and container IDs.
    EXPECT_EQ(Bytes(handle->KeyRef, handle->KeyRef + 6), (Bytes{0x00, 0x01, 0x00, 0x03, 0x00, 0x21}));
    EXPECT_EQ(handle->ulAlgID, 0x402u);
  }
  {  // SM2: a 180-byte record (16-byte cipher) goes as 132 data bytes.
    g_script = {};
    const Bytes blob = EccCipherBlob(16, 16);
    Script({{0x00, 0x22, 0x90, 0x00}});
    KivSessionKey* handle = nullptr;
    ASSERT_EQ(Kiv_ImportSessionKey(container, 0x402, blob.data(), 180, &handle), SAR_OK);
    pemberx::HandleOwner<KivSessionKey> owner(handle);
    ASSERT_EQ(Sent().size(), 1u);
    const Bytes data = DataOf(Sent()[0]);
    ASSERT_EQ(data.size(), 132u);
    // B4 00 00 00 is 180, the wrapped length given. Only the low 32 bytes of each 64-byte
    // coordinate go: X from 32 and Y from 96. HASH, CipherLen and the cipher follow as they are: 8
    // + 4 + 4 + 32 + 32 + 52 = 132.
    EXPECT_EQ(data, Cat({head, {0xB4, 0x00, 0x00, 0x00}, {0x00, 0x01, 0x00, 0x00},
                         Bytes(blob.begin() + 32, blob.begin() + 64),
                         Bytes(blob.begin() + 96, blob.begin() + 128),
                         Bytes(blob.begin() + 128, blob.end())}));
  }
}

TEST_F(Scripted, ImportSessionKeyRefusesWrappedLengthsThatDoNotHoldTheRecord) {
  KivContainer container;
  container.pDev = &device_;
  struct Case {
    const char* name;
    Bytes blob;
    std::uint32_t wrappedLen;
  };
  // CipherLen must be exactly the wrapped length minus 164, and positive. For the wrap case, 164 +
  // 0xFFFFFFF0 taken in 32 bits is 148, which is still refused. A record of 564 bytes is over the
  // bound of 560.
  const Case cases[] = {
      {"shorter_than_the_header", EccCipherBlob(0, 0), 100},
      {"header_one_short", EccCipherBlob(0, 0), 163},
      {"empty_cipher", EccCipherBlob(0, 0), 164},
      {"cipher_len_beyond_the_record", EccCipherBlob(16, 4000), 180},
      {"cipher_len_short_of_the_record", EccCipherBlob(16, 15), 180},
      {"cipher_len_wraps", EccCipherBlob(16, 0xFFFFFFF0u), 180},
      {"record_over_560", EccCipherBlob(400, 400), 564},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = {};
    KivSessionKey* handle = nullptr;
    EXPECT_EQ(Kiv_ImportSessionKey(container, 0x402, c.blob.data(), c.wrappedLen, &handle),
              SAR_INDATALENERR);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(Sent().empty());
  }
  KivSessionKey* handle = nullptr;
  EXPECT_EQ(Kiv_ImportSessionKey(container, 0x402, nullptr, 128, &handle), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());
}

// ---- ciphers -------------------------------------------------------------------

std::array<std::uint8_t, 44> Param(std::uint32_t ivLen, std::uint32_t padding) {
  // These are the 44 bytes of a BLOCKCIPHERPARAM: a 32-byte IV (0x40 upward), IVLen at 32,
  // PaddingType at 36 and FeedBitLen 8 at 40, all little-endian.
  std::array<std::uint8_t, 44> p{};
  for (std::size_t i = 0; i < 32; ++i) p[i] = static_cast<std::uint8_t>(0x40 + i);
  p[32] = static_cast<std::uint8_t>(ivLen);
  p[36] = static_cast<std::uint8_t>(padding);
  p[40] = 0x08;
  return p;
}

TEST_F(Scripted, CipherInitSendsTheFieldListWithTheKeysAlgorithm) {
  const auto param = Param(16, 1);
  ASSERT_EQ(Kiv_EncryptInit(key_, param), SAR_OK);
  ASSERT_EQ(Kiv_DecryptInit(key_, Param(0, 0)), SAR_OK);
  ASSERT_EQ(Sent().size(), 2u);
  // KeyRef, AlgID, IVLen, IV, PaddingType, FeedBitLen: 22 + 16 bytes.
  EXPECT_EQ(Sent()[0], Cat({{0x80, 0xA4, 0x00, 0x00, 0x00, 0x00, 38},
                            {0x00, 0x01, 0x00, 0x02, 0x12, 0x34},
                            {0x02, 0x04, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00},
                            Bytes(param.begin(), param.begin() + 16),
                            {0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}}));
  EXPECT_EQ(Sent()[1], Cat({{0x80, 0xAC, 0x00, 0x00, 0x00, 0x00, 22},
                            {0x00, 0x01, 0x00, 0x02, 0x12, 0x34},
                            {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                            {0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}}));
  g_script = {};
  // An IVLen of 33 is more than the 32-byte IV field, so the init is refused before any command.
  EXPECT_EQ(Kiv_EncryptInit(key_, Param(33, 0)), SAR_INDATALENERR);
  EXPECT_TRUE(Sent().empty());
}

// A one-shot or final call against one scripted answer: the result, the
// length reported and the bytes that reached the caller's buffer.
struct Outcome {
  std::uint32_t result;
  std::uint32_t length;
  Bytes buffer;
};

TEST_F(Scripted, OneShotCallsReportWhatTheCardReturnedWithinTheirBound) {
  using Call = std::uint32_t (*)(KivSessionKey&, const std::uint8_t*, std::uint32_t,
                                 std::uint8_t*, std::uint32_t*);
  struct Case {
    const char* name;
    Call call;
    std::uint32_t inLen;
    Bytes answer;
    std::uint32_t result;
    std::uint32_t length;  // reported and copied
    std::uint32_t le;      // what the command asks for
  };
  // Encryption asks for the input and one block (padding), decryption for
  // the input.
  const Case cases[] = {
      {"encrypt_same_length", &Kiv_Encrypt, 32, Answer(32), SAR_OK, 32, 48},
      {"encrypt_padded", &Kiv_Encrypt, 32, Answer(48), SAR_OK, 48, 48},
      {"encrypt_card_gave_less", &Kiv_Encrypt, 32, Answer(16), SAR_OK, 16, 48},
      {"encrypt_card_gave_more_than_asked", &Kiv_Encrypt, 32, Answer(49), SAR_CARD_STATUS_ERR, 0, 48},
      {"decrypt_card_gave_less", &Kiv_Decrypt, 32, Answer(27), SAR_OK, 27, 32},
      {"decrypt_card_gave_more", &Kiv_Decrypt, 32, Answer(33), SAR_CARD_STATUS_ERR, 0, 32},
      {"decrypt_nothing", &Kiv_Decrypt, 16, Answer(0), SAR_OK, 0, 16},
      {"card_refuses", &Kiv_Decrypt, 16, {0x69, 0x82}, SAR_USER_NOT_LOGGED_IN, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = {};
    Script({c.answer});
    const Bytes in(c.inLen, 0x33);
    Bytes out(128, 0xEE);
    std::uint32_t len = 0xAAAA;
    EXPECT_EQ(c.call(key_, in.data(), c.inLen, out.data(), &len), c.result);
    ASSERT_EQ(Sent().size(), 1u);
    // The command is the 7-byte head, the 6-byte KeyRef, the input and a 2-byte Le, and the last
    // byte of that Le is checked.
    EXPECT_EQ(Sent()[0].size(), 7u + 6 + c.inLen + 2);
    EXPECT_EQ(Sent()[0][Sent()[0].size() - 1], static_cast<std::uint8_t>(c.le));
    // A refused call leaves the caller's length at 0xAAAA.
    EXPECT_EQ(len, c.result == SAR_OK ? c.length : 0xAAAAu);
    // On refusal, c.length is 0, so this only requires out[0] to be untouched.
    for (std::uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(i + 1));
    EXPECT_EQ(out[c.length], 0xEE);
  }
}

TEST_F(Scripted, OneShotRefusalsSendNothing) {
  const Bytes in(4091, 0);
  Bytes out(8192);
  std::uint32_t len = 0;
  // 4091 input bytes are refused before sending. 4090 is the largest input that goes in one
  // command.
  EXPECT_EQ(Kiv_Encrypt(key_, in.data(), 4091, out.data(), &len), SAR_INDATALENERR);
  EXPECT_EQ(Kiv_Decrypt(key_, in.data(), 4091, out.data(), &len), SAR_INDATALENERR);
  // Null output, length or input pointers are refused before any command is sent.
  EXPECT_EQ(Kiv_Encrypt(key_, in.data(), 16, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(Kiv_Decrypt(key_, in.data(), 16, out.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(Kiv_Encrypt(key_, nullptr, 16, out.data(), &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(Kiv_EncryptFinal(key_, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());
  // The largest one-command input goes.
  EXPECT_EQ(Kiv_Encrypt(key_, in.data(), 4090, out.data(), &len), SAR_OK);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(Scripted, UpdatesAndFinalsAreBoundedByTheirOutput) {
  struct Case {
    const char* name;
    bool final;
    std::size_t outSize;  // the bound the caller of the piece gives
    Bytes answer;
    std::uint32_t result;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"update_within", false, 32, Answer(32), SAR_OK, 32},
      {"update_beyond", false, 32, Answer(33), SAR_CARD_STATUS_ERR, 0},
      {"final_two_blocks", true, 0, Answer(32), SAR_OK, 32},
      {"final_beyond_two_blocks", true, 0, Answer(48), SAR_CARD_STATUS_ERR, 0},
      {"final_nothing", true, 0, Answer(0), SAR_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = {};
    Script({c.answer});
    Bytes out(128, 0xEE);
    std::uint32_t len = 0xAAAA;
    std::uint32_t rv = 0;
    if (c.final) {
      rv = Kiv_DecryptFinal(key_, out.data(), &len);
    } else {
      const Bytes piece(16, 0x44);
      // The span's size is the bound the update's output must fit in. `len` receives the length
      // copied.
      rv = Kiv_DecryptUpdate(key_, piece, std::span(out.data(), c.outSize), len);
    }
    EXPECT_EQ(rv, c.result);
    if (rv == SAR_OK) {
      EXPECT_EQ(len, c.length);
    }
    for (std::uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(i + 1));
    EXPECT_EQ(out[c.length], 0xEE);
    // Decrypt updates and finals ask for all the card has (Le 0000).
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0][Sent()[0].size() - 2], 0x00);
    EXPECT_EQ(Sent()[0][Sent()[0].size() - 1], 0x00);
  }
}

// ---- digests ----------------------------------------------------------------------

TEST_F(Scripted, DigestInitSendsTheCardCodeAndTheKeyForZ) {
  std::array<std::uint8_t, 132> pub{};
  // The blob holds BitLen (256, little-endian) at 0, X[64] at 4 and Y[64] at 68. Only the low 32
  // bytes of each coordinate are set and sent.
  pub[1] = 0x01;  // BitLen 256
  for (std::size_t i = 0; i < 32; ++i) {
    pub[36 + i] = static_cast<std::uint8_t>(0x10 + i);
    pub[100 + i] = static_cast<std::uint8_t>(0x80 + i);
  }
  const Bytes id(16, 0x31);
  KivHash* hash = nullptr;
  ASSERT_EQ(Kiv_DigestInit(device_, 1, pub.data(), id.data(), 16, &hash), SAR_OK);
  pemberx::HandleOwner<KivHash> sm3(hash);
  ASSERT_EQ(Kiv_DigestInit(device_, 4, pub.data(), id.data(), 16, &hash), SAR_OK);
  pemberx::HandleOwner<KivHash> sha256(hash);
  ASSERT_EQ(Sent().size(), 2u);
  // Algorithm 1 sends P2 01 and 88 data bytes: 00 01 00 00, X (32), Y (32), the ID length 16 as 4
  // bytes little-endian, then the 16-byte ID.
  EXPECT_EQ(Sent()[0], Cat({{0x80, 0xB4, 0x00, 0x01, 0x00, 0x00, 88},
                            {0x00, 0x01, 0x00, 0x00},
                            Bytes(pub.begin() + 36, pub.begin() + 68),
                            Bytes(pub.begin() + 100, pub.end()),
                            {0x10, 0x00, 0x00, 0x00},
                            id}));
  // A key given with another digest is not read.
  EXPECT_EQ(Sent()[1], (Bytes{0x80, 0xB4, 0x00, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(sha256->InitFlag, 1u);
  EXPECT_EQ(sha256->ulAlgID, 4u);
}

TEST_F(Scripted, DigestInitRefusalsSendNothing) {
  const Bytes id(441, 0x31);
  std::array<std::uint8_t, 132> pub{};
  struct Case {
    const char* name;
    std::uint32_t algId;
    const std::uint8_t* pub;
    const std::uint8_t* id;
    std::uint32_t idLen;
    bool out;
    std::uint32_t result;
  };
  // MD5 and SHA-384 are refused. For algorithm 1, an ID of 441 bytes is refused, and so is a null
  // ID with a nonzero length.
  const Case cases[] = {
      {"md5", 3, nullptr, nullptr, 0, true, SAR_ALG_NOT_SUPPORT},
      {"sha384", 8, nullptr, nullptr, 0, true, SAR_ALG_NOT_SUPPORT},
      {"id_too_long", 1, pub.data(), id.data(), 441, true, SAR_INDATALENERR},
      {"id_null", 1, pub.data(), nullptr, 16, true, SAR_INVALIDPARAMERR},
      {"no_output", 1, nullptr, nullptr, 0, false, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivHash* hash = nullptr;
    EXPECT_EQ(Kiv_DigestInit(device_, c.algId, c.pub, c.id, c.idLen, c.out ? &hash : nullptr), c.result);
    EXPECT_EQ(hash, nullptr);
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Scripted, DigestFinalWithoutBufferReportsTheLengthAndKeepsTheHashOpen) {
  KivHash* raw = nullptr;
  ASSERT_EQ(Kiv_DigestInit(device_, 2, nullptr, nullptr, 0, &raw), SAR_OK);
  pemberx::HandleOwner<KivHash> hash(raw);
  g_script = {};
  std::uint32_t len = 0;
  // Without a buffer, the final reports the length of algorithm 2 (20 bytes). No command is sent,
  // and the hash stays initialised.
  ASSERT_EQ(Kiv_DigestFinal(*hash, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 20u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(hash->InitFlag, 1u);

  Script({Answer(20)});
  std::array<std::uint8_t, 20> digest{};
  ASSERT_EQ(Kiv_DigestFinal(*hash, digest.data(), &len), SAR_OK);
  // The command is Lc 00 00 with no data, then Le 00 14, asking for the 20-byte digest.
  EXPECT_EQ(Sent().back(), (Bytes{0x80, 0xBA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14}));
  // A successful final ends the hash. Later finals and updates are refused without a command.
  EXPECT_EQ(hash->InitFlag, 0u);
  EXPECT_EQ(Kiv_DigestFinal(*hash, digest.data(), &len), SAR_HASHOBJERR);
  EXPECT_EQ(Kiv_DigestUpdate(*hash, digest.data(), 1), SAR_HASHOBJERR);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(Scripted, DigestAnswersOfTheWrongLengthAreRefused) {
  KivHash* raw = nullptr;
  ASSERT_EQ(Kiv_DigestInit(device_, 1, nullptr, nullptr, 0, &raw), SAR_OK);
  pemberx::HandleOwner<KivHash> hash(raw);
  std::array<std::uint8_t, 64> out{};
  std::uint32_t len = 0xAAAA;
  Script({Answer(31)});
  // Algorithm 1 digests must be exactly 32 bytes long, so 31 and 33 bytes are both refused, and
  // `len` stays as it was.
  EXPECT_EQ(Kiv_Digest(*hash, out.data(), 3, out.data(), &len), SAR_CARD_STATUS_ERR);
  Script({Answer(33)});
  EXPECT_EQ(Kiv_DigestFinal(*hash, out.data(), &len), SAR_CARD_STATUS_ERR);
  EXPECT_EQ(len, 0xAAAAu);
  // A failed final leaves the hash initialised.
  EXPECT_EQ(hash->InitFlag, 1u);
}

TEST_F(Scripted, ANewerDigestInitTakesTheCardsDigestOver) {
  KivHash* raw = nullptr;
  ASSERT_EQ(Kiv_DigestInit(device_, 1, nullptr, nullptr, 0, &raw), SAR_OK);
  pemberx::HandleOwner<KivHash> first(raw);
  // The second init on the same device takes over the card's digest from `first`.
  ASSERT_EQ(Kiv_DigestInit(device_, 1, nullptr, nullptr, 0, &raw), SAR_OK);
  pemberx::HandleOwner<KivHash> second(raw);
  KivDevice other;
  other.hCard = 8;
  other.readerName = "QMX CCID KEY 0 01 00";  // another token
  // The third init is on another device with its own card handle, so it does not take over
  // `second`.
  ASSERT_EQ(Kiv_DigestInit(other, 1, nullptr, nullptr, 0, &raw), SAR_OK);
  pemberx::HandleOwner<KivHash> onOtherDevice(raw);
  g_script = {};

  const std::uint8_t data[3] = {'a', 'b', 'c'};
  std::array<std::uint8_t, 32> out{};
  std::uint32_t len = 0;
  // The handle that lost the card's digest is refused before any command is sent.
  EXPECT_EQ(Kiv_DigestUpdate(*first, data, 3), SAR_HASHOBJERR);
  EXPECT_EQ(Kiv_Digest(*first, data, 3, out.data(), &len), SAR_HASHOBJERR);
  EXPECT_EQ(Kiv_DigestFinal(*first, out.data(), &len), SAR_HASHOBJERR);
  EXPECT_TRUE(Sent().empty());
  // The length query needs no card.
  EXPECT_EQ(Kiv_DigestFinal(*first, nullptr, &len), SAR_OK);

  // The owner, and the hash of another device, go on.
  EXPECT_EQ(Kiv_DigestUpdate(*second, data, 3), SAR_OK);
  EXPECT_EQ(Kiv_DigestUpdate(*onOtherDevice, data, 3), SAR_OK);
  Script({Answer(32)});
  EXPECT_EQ(Kiv_DigestFinal(*second, out.data(), &len), SAR_OK);
  // There are three commands: the two updates and the final.
  EXPECT_EQ(Sent().size(), 3u);
  // After its final nobody owns the card's digest: the first stays refused.
  EXPECT_EQ(Kiv_DigestUpdate(*first, data, 3), SAR_HASHOBJERR);
}

// ---- MACs --------------------------------------------------------------------------

TEST_F(Scripted, MacLengthFollowsTheKeyAndUnknownIdentifiersAreRefusedAtInit) {
  struct Case {
    std::uint32_t algId;
    std::uint32_t macLen;  // 0: refused at init
  };
  // 0x110 and 0x410 give 16-byte MACs, and 0x1010 and 0x2010 give 8-byte MACs. 0x402, 0x401 and
  // 0x4010 are refused at init, before any command.
  const Case cases[] = {{0x110, 16}, {0x410, 16}, {0x1010, 8}, {0x2010, 8},
                        {0x402, 0},  {0x401, 0},  {0x4010, 0}};
  const auto param = Param(16, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algId);
    g_script = {};
    key_.ulAlgID = c.algId;
    KivMac* raw = nullptr;
    const std::uint32_t rv = Kiv_MacInit(key_, param.data(), &raw);
    pemberx::HandleOwner<KivMac> mac(raw);
    if (c.macLen == 0) {
      EXPECT_EQ(rv, SAR_ALG_NOT_SUPPORT);
      EXPECT_EQ(raw, nullptr);
      EXPECT_TRUE(Sent().empty());
      continue;
    }
    ASSERT_EQ(rv, SAR_OK);
    ASSERT_EQ(Sent().size(), 1u);
    // This is the cipher init form: the 7-byte head, the 22 fixed bytes and the 16-byte IV.
    EXPECT_EQ(Sent()[0].size(), 7u + 22 + 16);
    EXPECT_EQ(Bytes(mac->KeyRef, mac->KeyRef + 6), Bytes(key_.KeyRef, key_.KeyRef + 6));
    std::uint32_t len = 0;
    // The length query answers from the key's algorithm alone, and no command goes to the card.
    EXPECT_EQ(Kiv_MacFinal(*mac, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, c.macLen);
    EXPECT_EQ(Sent().size(), 1u);
    Script({Answer(c.macLen)});
    std::array<std::uint8_t, 16> out{};
    ASSERT_EQ(Kiv_MacFinal(*mac, out.data(), &len), SAR_OK);
    EXPECT_EQ(len, c.macLen);
    // The final sends INS C2 with the key's 6-byte KeyRef as data and an Le of exactly the MAC
    // length.
    EXPECT_EQ(Sent()[1], Cat({{0x80, 0xC2, 0x00, 0x00, 0x00, 0x00, 0x06},
                              {0x00, 0x01, 0x00, 0x02, 0x12, 0x34},
                              {0x00, static_cast<std::uint8_t>(c.macLen)}}));
  }
}

// ---- seal data -----------------------------------------------------------------------

TEST_F(Scripted, SealDataCommandsAreTheRawHeaders) {
  const std::uint8_t abc[3] = {0x41, 0x42, 0x43};
  // The write runs before any answer is scripted, so it gets the stub's default 90 00.
  ASSERT_EQ(Kiv_WriteSealData(device_, 0, 3, abc), SAR_OK);
  const Bytes length3 = {0x00, 0x03, 0x90, 0x00};
  // The five answers are taken in order by the length query, the full read (stored length, then
  // data) and the short read (stored length, then one byte).
  Script({length3, length3, {0x41, 0x42, 0x43, 0x90, 0x00}, length3, {0x41, 0x90, 0x00}});
  std::uint32_t len = 0;
  ASSERT_EQ(Kiv_ReadSealData(device_, 0, &len, nullptr), SAR_OK);
  EXPECT_EQ(len, 3u);
  // A read asks for the stored length, then for exactly that many bytes.
  std::array<std::uint8_t, 3> out{};
  ASSERT_EQ(Kiv_ReadSealData(device_, 0, &len, out.data()), SAR_OK);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 3>{0x41, 0x42, 0x43}));
  // A card that gives less than it stored: its fault.
  len = 3;
  EXPECT_EQ(Kiv_ReadSealData(device_, 0x01020304, &len, out.data()), SAR_CARD_STATUS_ERR);
  ASSERT_EQ(Sent().size(), 6u);
  // The write puts the 4-byte offset where P1, P2 and the next two bytes would be. Then come Lc 00
  // 05 and the data, which is a 2-byte length 00 03 followed by "ABC".
  EXPECT_EQ(Sent()[0], (Bytes{0x80, 0xFE, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x03, 0x41, 0x42, 0x43}));
  EXPECT_EQ(Sent()[1], (Bytes{0x80, 0xDF, 0, 0, 0, 0, 0x00, 0x02}));
  EXPECT_EQ(Sent()[2], (Bytes{0x80, 0xDF, 0, 0, 0, 0, 0x00, 0x02}));
  // After reading the 2-byte stored length at the offset, the read asks for exactly that many
  // bytes at offset + 2.
  EXPECT_EQ(Sent()[3], (Bytes{0x80, 0xDF, 0, 0, 0, 2, 0x00, 0x03}));
  // With offset 0x01020304, the length is read there, and the data at 0x01020306.
  EXPECT_EQ(Sent()[4], (Bytes{0x80, 0xDF, 0x01, 0x02, 0x03, 0x04, 0x00, 0x02}));
  EXPECT_EQ(Sent()[5], (Bytes{0x80, 0xDF, 0x01, 0x02, 0x03, 0x06, 0x00, 0x03}));
}

TEST_F(Scripted, SealDataRefusesLengthsAndOffsetsThatDoNotFit) {
  Bytes buffer(70000);
  struct Case {
    const char* name;
    bool write;
    std::uint32_t offset;
    std::uint32_t length;
    bool withBuffer;
    std::uint32_t result;
  };
  // At offset 0xFFFFFFFE, the 2-byte length field fits, but the data would start at 2^32, so even
  // a length of 0 is refused. At 0xFFFFFFFF, the length field itself does not fit. A 65534-byte
  // write with its 2-byte length in front would make 65536 data bytes.
  const Case cases[] = {
      {"read_data_start_wraps", false, 0xFFFFFFFE, 1, true, SAR_INVALIDPARAMERR},
      {"read_nothing_behind_the_end", false, 0xFFFFFFFE, 0, true, SAR_INVALIDPARAMERR},
      {"read_length_field_wraps", false, 0xFFFFFFFF, 0, false, SAR_INVALIDPARAMERR},
      {"write_65534", true, 0, 65534, true, SAR_INDATALENERR},
      {"write_wraps", true, 0xFFFFFFFF, 1, true, SAR_INVALIDPARAMERR},
      {"write_null_data", true, 0, 4, false, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t len = c.length;
    std::uint8_t* data = c.withBuffer ? buffer.data() : nullptr;
    EXPECT_EQ(c.write ? Kiv_WriteSealData(device_, c.offset, c.length, data)
                      : Kiv_ReadSealData(device_, c.offset, &len, data),
              c.result);
  }
  EXPECT_EQ(Kiv_ReadSealData(device_, 0, nullptr, buffer.data()), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());
  // An item whose stored length reaches beyond 2^32 is not read.
  std::uint32_t len = 0x1000;
  Script({{0x01, 0x00, 0x90, 0x00}});
  // The stored length is 256 and the data would start at 0xFFFFFF02, so it would end past 2^32.
  // The read is refused after the length query alone.
  EXPECT_EQ(Kiv_ReadSealData(device_, 0xFFFFFF00, &len, buffer.data()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(Sent().size(), 1u);
  // The last item that fits below 2^32 goes.
  len = 1;
  Script({{0x00, 0x01, 0x90, 0x00}, {0x5A, 0x90, 0x00}});
  // At offset 0xFFFFFFFD, the data byte sits at 0xFFFFFFFF and ends exactly at 2^32, so the length
  // query and the one data read both go.
  EXPECT_EQ(Kiv_ReadSealData(device_, 0xFFFFFFFD, &len, buffer.data()), SAR_OK);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(Sent().size(), 3u);
}

}  // namespace
