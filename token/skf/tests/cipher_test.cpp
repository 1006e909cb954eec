// Session keys and ciphers against emulated tokens, cross-checked with
// OpenSSL's SM4: one-shot and update calls, with and without padding, the
// pieces the updates send, and the SM1 stand-in.
#include "host_crypto.h"
#include "token_session.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

namespace {

using skftest::Bytes;
using skftest::Key16;
using skftest::Param;

// The one 16-byte key that every SM4 case loads through SetKey and also hands to skftest::Sm4, so
// the token and the OpenSSL reference encrypt under the same key.
const Key16 kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                    0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
// A 16-byte IV shared by the CBC cases; the ECB cases pass an empty Bytes to both Param and Sm4
// instead.
const Bytes kIv = skftest::Pattern(16, 0x3C);

class CipherTest : public skftest::TokenSession {
 protected:
  // Loads `key` on the connected device as a session key of `algId`. The result is checked with
  // EXPECT rather than ASSERT, so a refused key still returns whatever Own gives back for a null
  // handle, and the test fails at its next call.
  HANDLE SetKey(ULONG algId, const Key16& key = kKey) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(key.data()), algId, &h), SAR_OK);
    return Own(h);
  }
  // The updates over `data` in chunks of the given sizes, then the final.
  Bytes Updates(bool encrypt, HANDLE key, const Bytes& data, std::initializer_list<std::size_t> chunks) {
    // The buffer holds the input plus 64 bytes, enough for the extra block a padded final adds.
    // The 0xEE fill makes untouched bytes show up if a reported length is wrong.
    Bytes out(data.size() + 64, 0xEE);
    std::size_t at = 0, produced = 0;
    for (std::size_t n : chunks) {
      // Each update is offered all the room left after what earlier calls produced. On return, len
      // holds what this call wrote, which may be more or less than n.
      ULONG len = static_cast<ULONG>(out.size() - produced);
      BYTE* in = const_cast<BYTE*>(data.data()) + at;
      const ULONG rv = encrypt ? SKF_EncryptUpdate(key, in, static_cast<ULONG>(n), out.data() + produced, &len)
                               : SKF_DecryptUpdate(key, in, static_cast<ULONG>(n), out.data() + produced, &len);
      EXPECT_EQ(rv, SAR_OK) << "update of " << n;
      at += n;
      produced += len;
    }
    // The chunk sizes must add up to the data length, or the helper would leave input unprocessed.
    EXPECT_EQ(at, data.size());
    ULONG len = static_cast<ULONG>(out.size() - produced);
    EXPECT_EQ(encrypt ? SKF_EncryptFinal(key, out.data() + produced, &len)
                      : SKF_DecryptFinal(key, out.data() + produced, &len),
              SAR_OK);
    // Trims the spare tail so comparisons see only what was produced; for example, 60 bytes under
    // padding end at 64.
    out.resize(produced + len);
    return out;
  }
  // Reconnects to a fresh token made with `settings`.
  void Reinsert(const tokensim::FactorySettings& settings) {
    // Owned handles are closed while their device is still connected.
    CloseOwned();
    ASSERT_EQ(SKF_DisConnectDev(dev_), SAR_OK);
    // dev_ is cleared so that the disconnected handle is not kept if the reconnect fails.
    dev_ = nullptr;
    // A new token built from `settings` takes the old one's place under the same reader name,
    // which the reconnect below opens.
    sim_.insert(skftest::kReader, settings);
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(skftest::kReader.c_str()), &dev_), SAR_OK);
  }
};

TEST_F(CipherTest, SetSymmKeySendsTheKeyBytesOfItsAlgorithm) {
  // 24 bytes covers the longest key among the cases, so every case reads its key from this one
  // buffer.
  const Bytes key = skftest::Pattern(24, 0x90);
  struct Case {
    ULONG algId;
    std::size_t keyBytes;
  };
  // Each algId is paired with the number of key bytes its command must carry.
  for (const Case& c : {Case{0x00001010, 8}, Case{0x00004001, 24}, Case{0x01050000, 16}}) {
    SCOPED_TRACE(c.algId);
    // Tracing restarts for each case so that Sent() holds only that case's command.
    StartTrace();
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(key.data()), c.algId, &h), SAR_OK);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The command is seven leading bytes, then the key, then two trailing bytes. Only the first
    // keyBytes of the 24-byte buffer may appear in it.
    EXPECT_EQ(sent[0].size(), 7 + c.keyBytes + 2);
    EXPECT_EQ(Bytes(sent[0].begin() + 7, sent[0].end() - 2), skftest::Sub(key, 0, c.keyBytes));
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  }
  StartTrace();
  HANDLE h = nullptr;
  // An unknown algorithm, a null key pointer and a null output pointer are each refused. h stays
  // null, and the trace shows no command for any of them.
  EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(key.data()), 0x00000404, &h), SAR_ALG_NOT_SUPPORT);
  EXPECT_EQ(SKF_SetSymmKey(dev_, nullptr, SGD_SM4_ECB, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(key.data()), SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(CipherTest, OneShotCallsEqualOpenSslAndRoundTrip) {
  struct Case {
    const char* name;
    ULONG algId;
    Bytes iv;
    std::size_t length;
  };
  // 4080 is the largest multiple of 16 that does not exceed the 4090-byte limit tested further
  // down.
  const Case cases[] = {
      {"ecb", SGD_SM4_ECB, {}, 64},
      {"cbc", SGD_SM4_CBC, kIv, 64},
      {"ecb_alias", 0x01050000, {}, 16},
      {"cbc_largest", SGD_SM4_CBC, kIv, 4080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference is unpadded, so expected has exactly c.length bytes.
    const Bytes plain = skftest::Pattern(c.length, 0x11);
    const Bytes expected = skftest::Sm4(true, kKey, c.iv, false, plain);
    HANDLE key = SetKey(c.algId);
    ASSERT_EQ(SKF_EncryptInit(key, Param(c.iv, 0)), SAR_OK);
    // The buffer has 16 more bytes than needed, so the length check passes only if the token sets
    // len to what it actually wrote.
    Bytes cipher(plain.size() + 16, 0xEE);
    ULONG len = static_cast<ULONG>(cipher.size());
    ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(plain.data()), static_cast<ULONG>(plain.size()),
                          cipher.data(), &len),
              SAR_OK);
    ASSERT_EQ(len, expected.size());
    cipher.resize(len);
    EXPECT_EQ(cipher, expected);

    ASSERT_EQ(SKF_DecryptInit(key, Param(c.iv, 0)), SAR_OK);
    Bytes back(cipher.size(), 0xEE);
    // len goes in as the ciphertext length and comes back as the plaintext length.
    ASSERT_EQ(SKF_Decrypt(key, cipher.data(), len, back.data(), &len), SAR_OK);
    EXPECT_EQ(len, plain.size());
    EXPECT_EQ(back, plain);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  }
}

TEST_F(CipherTest, PaddedUpdatesEqualOpenSslAndDecryptReportsTheUnpaddedLength) {
  struct Case {
    const char* name;
    ULONG algId;
    Bytes iv;
  };
  const Case cases[] = {{"ecb", SGD_SM4_ECB, {}}, {"cbc", SGD_SM4_CBC, kIv}};
  const Bytes plain = skftest::Pattern(60, 0x21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With padding, 60 bytes fill three blocks and a padded fourth, so the reference is 64 bytes.
    const Bytes expected = skftest::Sm4(true, kKey, c.iv, true, plain);
    ASSERT_EQ(expected.size(), 64u);
    HANDLE key = SetKey(c.algId);
    // A second Param argument of 1 marks the padded cases; the unpadded ones pass 0.
    ASSERT_EQ(SKF_EncryptInit(key, Param(c.iv, 1)), SAR_OK);
    // 40 goes as 16, 16, 8; 20 as 16, 4; the final gives the padded block.
    EXPECT_EQ(Updates(true, key, plain, {40, 20}), expected);

    // Decryption in pieces, then in one call: the padding is gone and the
    // length says so.
    ASSERT_EQ(SKF_DecryptInit(key, Param(c.iv, 1)), SAR_OK);
    // Pieces of 48 and 16 fall on block boundaries, and the joined result must be the 60 original
    // bytes.
    EXPECT_EQ(Updates(false, key, expected, {48, 16}), plain);
    ASSERT_EQ(SKF_DecryptInit(key, Param(c.iv, 1)), SAR_OK);
    Bytes back(64, 0xEE);
    ULONG len = static_cast<ULONG>(back.size());
    // The whole 64-byte ciphertext goes in one call, yet len must come back as 60 even though 64
    // bytes of room were offered.
    ASSERT_EQ(SKF_Decrypt(key, const_cast<BYTE*>(expected.data()), 64, back.data(), &len), SAR_OK);
    EXPECT_EQ(len, 60u);
    back.resize(len);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  }
}

TEST_F(CipherTest, UnpaddedUpdatesEqualOpenSsl) {
  // 96 bytes is six blocks, so without padding the ciphertext has the same length.
  const Bytes plain = skftest::Pattern(96, 0x42);
  HANDLE key = SetKey(SGD_SM4_CBC);
  ASSERT_EQ(SKF_EncryptInit(key, Param(kIv, 0)), SAR_OK);
  const Bytes cipher = Updates(true, key, plain, {16, 48, 32});
  EXPECT_EQ(cipher, skftest::Sm4(true, kKey, kIv, false, plain));
  ASSERT_EQ(SKF_DecryptInit(key, Param(kIv, 0)), SAR_OK);
  // Decryption is split differently from encryption: the 40-byte piece leaves 8 bytes held, and
  // the 8-byte piece completes that block.
  EXPECT_EQ(Updates(false, key, cipher, {40, 8, 48}), plain);
}

TEST_F(CipherTest, UpdatesSendTheirPiecesAndReportWhatTheCardReturned) {
  HANDLE key = SetKey(SGD_SM4_ECB);
  const Bytes plain = skftest::Pattern(4096, 0x05);
  Bytes out(4096 + 16);
  ULONG len = static_cast<ULONG>(out.size());
  struct Case {
    bool encrypt;
    std::size_t length;
    std::vector<std::size_t> pieces;  // data bytes of each command after the KeyRef
    // The len the update must return; bytes the card holds back are not counted in it.
    ULONG reported;
  };
  const Case cases[] = {
      // An 8-byte tail stays on the card until more comes or the final.
      {true, 40, {16, 16, 8}, 32},
      {true, 32, {32}, 32},
      {true, 8, {8}, 0},
      {false, 32, {16, 16}, 32},
      {false, 40, {16, 16, 8}, 32},
      {false, 8, {8}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encrypt ? "encrypt " : "decrypt ") + std::to_string(c.length));
    // Encryption is set up padded and decryption unpadded. Re-initialising for each case starts it
    // with nothing held, as the 32-byte case reporting 32 after a case that left 8 bytes behind
    // shows.
    ASSERT_EQ(c.encrypt ? SKF_EncryptInit(key, Param({}, 1)) : SKF_DecryptInit(key, Param({}, 0)), SAR_OK);
    StartTrace();
    BYTE* in = const_cast<BYTE*>(plain.data());
    // len is reset because the previous case left its reported length in it.
    len = static_cast<ULONG>(out.size());
    ASSERT_EQ(c.encrypt ? SKF_EncryptUpdate(key, in, static_cast<ULONG>(c.length), out.data(), &len)
                        : SKF_DecryptUpdate(key, in, static_cast<ULONG>(c.length), out.data(), &len),
              SAR_OK);
    EXPECT_EQ(len, c.reported);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), c.pieces.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // The second byte of every command must be 0xA8 for encryption and 0xB0 for decryption.
      EXPECT_EQ(sent[i][1], c.encrypt ? 0xA8 : 0xB0);
      // Bytes 5 and 6 form a big-endian length that counts six bytes besides the piece; for
      // example, a 16-byte piece gives 22.
      EXPECT_EQ((sent[i][5] << 8 | sent[i][6]), static_cast<int>(6 + c.pieces[i]));
    }
  }
  // One command of more than 4090 bytes is refused before anything is sent.
  ASSERT_EQ(SKF_EncryptInit(key, Param({}, 0)), SAR_OK);
  StartTrace();
  // 4096 bytes in one update and 4091 in one encryption both exceed 4090, so each returns
  // SAR_INDATALENERR and the trace stays empty.
  EXPECT_EQ(SKF_EncryptUpdate(key, const_cast<BYTE*>(plain.data()), 4096, out.data(), &len),
            SAR_INDATALENERR);
  EXPECT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(plain.data()), 4091, out.data(), &len), SAR_INDATALENERR);
  EXPECT_TRUE(Sent().empty());
}

// An update whose piece completes a block the card held from an earlier
// update gives more than the piece, and a padded one-shot encryption gives a
// block more than its input: the encryption commands ask for the piece + 16.
TEST_F(CipherTest, AnUpdateMayGiveMoreThanItsPiece) {
  const Bytes plain = skftest::Pattern(16, 0x0F);
  HANDLE key = SetKey(SGD_SM4_ECB);
  ASSERT_EQ(SKF_EncryptInit(key, Param({}, 0)), SAR_OK);
  // The first 8-byte update returns nothing, and the second returns the whole 16-byte block, 16
  // bytes out for 8 bytes in.
  EXPECT_EQ(Updates(true, key, plain, {8, 8}), skftest::Sm4(true, kKey, {}, false, plain));
  ASSERT_EQ(SKF_EncryptInit(key, Param({}, 1)), SAR_OK);
  Bytes cipher(32);
  ULONG len = static_cast<ULONG>(cipher.size());
  // 16 bytes padded become 32, which exactly fills the buffer.
  ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(plain.data()), 16, cipher.data(), &len), SAR_OK);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(cipher, skftest::Sm4(true, kKey, {}, true, plain));
}

TEST_F(CipherTest, FinalsReportWhatTheCardHeld) {
  HANDLE key = SetKey(SGD_SM4_ECB);
  Bytes out(32, 0xEE);
  ULONG len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_DecryptInit(key, Param({}, 0)), SAR_OK);
  // Nothing was held after init, so the final writes nothing and len drops from 32 to 0.
  ASSERT_EQ(SKF_DecryptFinal(key, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 0u);
  // Padding alone: one block.
  ASSERT_EQ(SKF_EncryptInit(key, Param({}, 1)), SAR_OK);
  len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_EncryptFinal(key, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  out.resize(16);
  // The reference pads an empty input, giving one block of SM4 output.
  EXPECT_EQ(out, skftest::Sm4(true, kKey, {}, true, {}));
}

TEST_F(CipherTest, NullPointersAreRefusedBeforeAnyCommand) {
  HANDLE key = SetKey(SGD_SM4_ECB);
  ASSERT_EQ(SKF_EncryptInit(key, Param({}, 0)), SAR_OK);
  // The trace starts after init, so only the refused calls below are counted.
  StartTrace();
  Bytes data(16), out(32);
  ULONG len = 0;
  EXPECT_EQ(SKF_Encrypt(key, data.data(), 16, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Encrypt(key, data.data(), 16, out.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Encrypt(key, nullptr, 16, out.data(), &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_EncryptUpdate(key, data.data(), 16, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_EncryptUpdate(key, nullptr, 16, out.data(), &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_EncryptFinal(key, out.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Decrypt(key, data.data(), 16, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DecryptUpdate(key, data.data(), 16, out.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DecryptFinal(key, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());
  // A handle of another kind is no key.
  EXPECT_EQ(SKF_EncryptInit(dev_, Param({}, 0)), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_Encrypt(nullptr, data.data(), 16, out.data(), &len), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(Sent().empty());
}

// A session key wrapped for a container's exchange key by the card itself
// (the export operations) comes back through SKF_ImportSessionKey as the
// same key: both handles encipher alike.
TEST_F(CipherTest, ImportSessionKeyUnwrapsWhatTheExchangeKeyWrapped) {
  HAPPLICATION app = CreateApp();
  ULONG retries = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(skftest::kUserPin), &retries), SAR_OK);
  struct Wrapped {
    const char* name;
    HANDLE exported = nullptr;
    HCONTAINER container = nullptr;
    Bytes wrapped;
  };
  Wrapped sm2{"sm2", nullptr, nullptr, {}}, rsa{"rsa_1024", nullptr, nullptr, {}};
  {
    ASSERT_EQ(SKF_CreateContainer(app, const_cast<char*>("sm2_exchange"), &sm2.container), SAR_OK);
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenECCKeyPairEx(sm2.container, SGD_SM2_1, 0, &pub), SAR_OK);
    // The buffer starts at the full cipher-blob length and is trimmed to header plus CipherLen, so
    // sm2.wrapped is exactly one record. The one-byte-short check below depends on this.
    Bytes blob(ECCCIPHERBLOB_FULL_LEN);
    auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    ASSERT_EQ(SKF_ECCExportSessionKey(sm2.container, SGD_SM4_ECB, &pub, cipher, &sm2.exported), SAR_OK);
    // The exported handles are owned so that CloseOwned closes them together with the imported
    // ones.
    Own(sm2.exported);
    blob.resize(ECCCIPHERBLOB_HEADER_LEN + cipher->CipherLen);
    sm2.wrapped = blob;
  }
  {
    ASSERT_EQ(SKF_CreateContainer(app, const_cast<char*>("rsa_exchange"), &rsa.container), SAR_OK);
    RSAPUBLICKEYBLOBEX pub{};
    ASSERT_EQ(SKF_GenRSAKeyPairEx(rsa.container, 1024, 0, &pub), SAR_OK);
    Bytes out(2 + 256);
    ULONG len = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_RSAExportSessionKeyEx(rsa.container, SGD_SM4_ECB, &pub, out.data(), &len, &rsa.exported),
              SAR_OK);
    Own(rsa.exported);
    // For the 1024-bit key, two leading bytes are dropped and the 128 that follow are kept for
    // import.
    ASSERT_EQ(len, 2u + 128);
    rsa.wrapped = skftest::Sub(out, 2, 128);
  }
  const Bytes plain = skftest::Pattern(32, 0x4E);
  for (Wrapped* w : {&sm2, &rsa}) {
    SCOPED_TRACE(w->name);
    HANDLE imported = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(w->container, SGD_SM4_ECB, w->wrapped.data(),
                                   static_cast<ULONG>(w->wrapped.size()), &imported),
              SAR_OK);
    Own(imported);
    Bytes a(32), b(32);
    ULONG len = 32;
    // Both handles encrypt the same 32 bytes with unpadded ECB, into a and b. len stays 32 because
    // two full blocks produce as much as they take in.
    for (auto [key, out] : {std::pair{w->exported, &a}, std::pair{imported, &b}}) {
      ASSERT_EQ(SKF_EncryptInit(key, Param({}, 0)), SAR_OK);
      ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(plain.data()), 32, out->data(), &len), SAR_OK);
    }
    EXPECT_EQ(a, b);
    // The outputs must be equal, and different from the plaintext, which shows that both handles
    // actually encrypt rather than merely agree.
    EXPECT_NE(a, plain);
  }
  // A record whose CipherLen does not match its length goes nowhere.
  StartTrace();
  HANDLE imported = nullptr;
  // Giving one byte less than the record makes CipherLen disagree with the stated length, so the
  // call returns SAR_INDATALENERR and sends no command.
  EXPECT_EQ(SKF_ImportSessionKey(sm2.container, SGD_SM4_ECB, sm2.wrapped.data(),
                                 static_cast<ULONG>(sm2.wrapped.size() - 1), &imported),
            SAR_INDATALENERR);
  EXPECT_TRUE(Sent().empty());
  // Owned key handles are closed before the containers and the application they came from.
  CloseOwned();
  EXPECT_EQ(SKF_CloseContainer(sm2.container), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(rsa.container), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

TEST_F(CipherTest, Sm1IsRefusedUnlessTheTokenHasTheStandIn) {
  const Bytes plain = skftest::Pattern(32, 0x61);
  {
    // SetSymmKey accepts the SM1 identifier; only EncryptInit refuses it on a token built without
    // sm1StandIn.
    HANDLE key = SetKey(SGD_SM1_ECB);
    EXPECT_EQ(SKF_EncryptInit(key, Param({}, 0)), SAR_INVALIDPARAMERR);
  }
  tokensim::FactorySettings settings;
  settings.sm1StandIn = true;
  // Swaps in a token built with sm1StandIn set and reconnects dev_ to it.
  Reinsert(settings);
  // The stand-in is SM4 under the SM1 identifiers.
  for (ULONG algId : {SGD_SM1_ECB, SGD_SM1_CBC}) {
    SCOPED_TRACE(algId);
    const Bytes iv = algId == SGD_SM1_CBC ? kIv : Bytes{};
    HANDLE key = SetKey(algId);
    ASSERT_EQ(SKF_EncryptInit(key, Param(iv, 0)), SAR_OK);
    Bytes cipher(32);
    ULONG len = static_cast<ULONG>(cipher.size());
    ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(plain.data()), 32, cipher.data(), &len), SAR_OK);
    EXPECT_EQ(len, 32u);
    // Each mode must return 32 bytes for 32 unpadded, equal to the OpenSSL reference under kKey
    // and, for CBC, kIv.
    EXPECT_EQ(cipher, skftest::Sm4(true, kKey, iv, false, plain));
  }
}

}  // namespace
