// Every mechanism a token lists works on it for every use its flags name:
// digests digest, key generators generate, ciphers encipher, decipher and
// wrap, RSA and SM2 mechanisms encipher or sign. A listed row that the
// module refuses stops outside clients that try the whole list.
#include "key_test_support.h"
#include "mechanism_params.h"

#include <map>

namespace {

using namespace halvextest;

class MechanismProbe : public KeyTest {
 protected:
  // Generates an extractable secret key with a 16-byte CKA_VALUE_LEN from the given generator. A
  // failure is recorded with the generator in hex but does not stop the test, and the handle
  // returned is then whatever the call left in h, which starts at 0.
  CK_OBJECT_HANDLE secretKey(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE generator) {
    CK_MECHANISM m = {generator, nullptr, 0};
    CK_ULONG length = 16;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &length, sizeof length}, {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE h = 0;
    // EXPECT rather than ASSERT, so one failing generator is recorded and the mechanism loop goes
    // on to the next row.
    EXPECT_EQ(C_GenerateKey(s, &m, t, 2, &h), CKR_OK) << std::hex << generator;
    return h;
  }
  // A token pair (a public key wraps under its container's name), 2048
  // bits: the record of a generated triple-DES key fits its block.
  void rsaPair(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri) {
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BYTE e[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}};
    // Only the private template sets CKA_TOKEN, CKA_SIGN and CKA_DECRYPT. The public template
    // carries just the size and the exponent 65537.
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
    // An ASSERT inside a void helper returns from the helper only, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    ASSERT_EQ(C_GenerateKeyPair(s, &m, pubT, 2, priT, 3, pub, pri), CKR_OK);
  }
  // An SM2 pair in a container of the card: a signing or an exchange pair.
  void sm2Pair(CK_SESSION_HANDLE s, bool signing, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri) {
    // SM2 pairs come from CKM_EC_KEY_PAIR_GEN with no public template. CKA_SIGN on the private key
    // is what picks a signing pair (true) or an exchange pair (false).
    CK_MECHANISM m = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE, sign = signing ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &sign, 1}};
    ASSERT_EQ(C_GenerateKeyPair(s, &m, nullptr, 0, priT, 2, pub, pri), CKR_OK);
  }
};

// The key generator and parameter of each cipher mechanism.
struct CipherUse {
  // The generator whose key each probe of this cipher runs with.
  CK_MECHANISM_TYPE generator;
  // Bytes of zero IV passed as the mechanism parameter: 8 for the DES forms, 16 for SM1, SM4 and
  // AES. It is 0 for ECB, RC4 and RC2, whose CBC parameter is a CK_RC2_CBC_PARAMS set separately.
  size_t ivLength;
};

TEST_F(MechanismProbe, EveryListedMechanismWorksForItsFlags) {
  // Every cipher the tokens may list needs an entry here. A listed encrypt or wrap mechanism that
  // is neither RSA nor SM2 and is missing from this map fails the lookup below.
  const std::map<CK_MECHANISM_TYPE, CipherUse> ciphers = {
      {CKM_DES_ECB, {CKM_DES_KEY_GEN, 0}},      {CKM_DES_CBC, {CKM_DES_KEY_GEN, 8}},
      {CKM_DES_CBC_PAD, {CKM_DES_KEY_GEN, 8}},  {CKM_DES3_ECB, {CKM_DES3_KEY_GEN, 0}},
      {CKM_DES3_CBC, {CKM_DES3_KEY_GEN, 8}},    {CKM_DES3_CBC_PAD, {CKM_DES3_KEY_GEN, 8}},
      {CKM_RC2_ECB, {CKM_RC2_KEY_GEN, 0}},      {CKM_RC4, {CKM_RC4_KEY_GEN, 0}},
      {CKM_RC2_CBC, {CKM_RC2_KEY_GEN, 0}},      {CKM_RC2_CBC_PAD, {CKM_RC2_KEY_GEN, 0}},
      {CKM_SM1_ECB, {CKM_SM1_KEY_GEN, 0}},      {CKM_SM1_CBC, {CKM_SM1_KEY_GEN, 16}},
      {CKM_SM1_CBC_PAD, {CKM_SM1_KEY_GEN, 16}}, {CKM_SM4_ECB, {CKM_SM4_KEY_GEN, 0}},
      {CKM_SM4_CBC, {CKM_SM4_KEY_GEN, 16}},     {CKM_SM4_CBC_PAD, {CKM_SM4_KEY_GEN, 16}},
      {CKM_AES_ECB, {CKM_AES_KEY_GEN, 0}},      {CKM_AES_CBC, {CKM_AES_KEY_GEN, 16}},
      {CKM_AES_CBC_PAD, {CKM_AES_KEY_GEN, 16}},
  };
  // The same probe runs on each slot with that slot's session: soft_ for kSoft, usb_ for kUsb.
  for (const CK_SLOT_ID slot : {kSoft, kUsb}) {
    const CK_SESSION_HANDLE s = slot == kSoft ? soft_ : usb_;
    CK_ULONG count = 0;
    // Two-call form: the first call gets only the count, the second fills a vector of that size.
    ASSERT_EQ(C_GetMechanismList(slot, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> types(count);
    ASSERT_EQ(C_GetMechanismList(slot, types.data(), &count), CKR_OK);
    CK_OBJECT_HANDLE rsaPub = 0, rsaPri = 0;
    // One 2048-bit RSA pair per slot serves every RSA probe: encryption, decryption, wrapping,
    // signing and verifying.
    ASSERT_NO_FATAL_FAILURE(rsaPair(s, &rsaPub, &rsaPri));
    CK_OBJECT_HANDLE sm2Pub = 0, sm2Pri = 0, sm2XPub = 0, sm2XPri = 0;
    // SM2 pairs are made only where EC pair generation is listed. Otherwise all four handles stay
    // 0, which the CKF_GENERATE_KEY_PAIR check below relies on.
    if (std::find(types.begin(), types.end(), CKM_EC_KEY_PAIR_GEN) != types.end()) {
      ASSERT_NO_FATAL_FAILURE(sm2Pair(s, true, &sm2Pub, &sm2Pri));
      ASSERT_NO_FATAL_FAILURE(sm2Pair(s, false, &sm2XPub, &sm2XPri));
    }
    for (const CK_MECHANISM_TYPE type : types) {
      // Labels every failure in this iteration with the slot and the mechanism in hex.
      SCOPED_TRACE(testing::Message() << "slot " << slot << " mechanism 0x" << std::hex << type);
      CK_MECHANISM_INFO info{};
      ASSERT_EQ(C_GetMechanismInfo(slot, type, &info), CKR_OK);
      EXPECT_LE(info.ulMinKeySize, info.ulMaxKeySize);
      CK_BYTE data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      CK_BYTE out[1024];  // an SM2 cipher blob is 676 bytes
      CK_ULONG outLength = sizeof out;
      // Each flag is tested on its own, so a row with several uses is probed once for each of
      // them.
      if (info.flags & CKF_DIGEST) {
        CK_MECHANISM m = {type, nullptr, 0};
        ASSERT_EQ(C_DigestInit(s, &m), CKR_OK);
        EXPECT_EQ(C_Digest(s, data, sizeof data, out, &outLength), CKR_OK);
      }
      if (info.flags & CKF_GENERATE) {
        // SSL3 pre-master generation takes a CK_VERSION parameter, here 3.0, instead of a key
        // length, so it does not go through secretKey.
        if (type == CKM_SSL3_PRE_MASTER_KEY_GEN) {
          CK_VERSION version = {3, 0};
          CK_MECHANISM m = {type, &version, sizeof version};
          CK_OBJECT_HANDLE h = 0;
          EXPECT_EQ(C_GenerateKey(s, &m, nullptr, 0, &h), CKR_OK);
        } else {
          secretKey(s, type);
        }
      }
      // Pair generators are not run again here. The check only requires that a listed pair
      // generator is one of the two already used, and, for EC, that its pairs were in fact made.
      if (info.flags & CKF_GENERATE_KEY_PAIR) {
        // Made above.
        EXPECT_TRUE(type == CKM_RSA_PKCS_KEY_PAIR_GEN || (type == CKM_EC_KEY_PAIR_GEN && sm2Pub != 0));
      }
      // rsa and sm2 decide which pair below supplies the keys. Every other encrypting or wrapping
      // row is treated as a symmetric cipher.
      const bool rsa = type == CKM_RSA_PKCS || type == CKM_RSA_X_509 ||
                       type == CKM_MD5_RSA_PKCS || type == CKM_SHA1_RSA_PKCS ||
                       type == CKM_SHA256_RSA_PKCS || type == CKM_SHA384_RSA_PKCS ||
                       type == CKM_SHA512_RSA_PKCS;
      const bool sm2 = type == CKM_ECSM2 || type == CKM_SM3_ECSM2 || type == CKM_SHA256_ECSM2;
      if (info.flags & (CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP)) {
        CK_MECHANISM m = {type, nullptr, 0};
        // SM2 enciphers with the exchange pair, not the signing pair. In both cases the public key
        // enciphers or wraps and the private key deciphers.
        CK_OBJECT_HANDLE key = sm2 ? sm2XPub : rsaPub, keyBack = sm2 ? sm2XPri : rsaPri;
        CK_BYTE iv[16] = {};
        // RC2 CBC takes 128 effective bits and a zero IV in its own parameter structure rather
        // than a bare IV.
        CK_RC2_CBC_PARAMS rc2 = {128, {}};
        if (type == CKM_RC2_CBC || type == CKM_RC2_CBC_PAD) {
          m.pParameter = &rc2;
          m.ulParameterLen = sizeof rc2;
        }
        // A symmetric cipher gets a fresh secret key, used for both directions.
        if (!rsa && !sm2) {
          const auto use = ciphers.find(type);
          ASSERT_NE(use, ciphers.end()) << "a cipher without a probe";
          key = keyBack = secretKey(s, use->second.generator);
          if (use->second.ivLength != 0) {
            m.pParameter = iv;
            m.ulParameterLen = use->second.ivLength;
          }
        }
        // The key used lies within the sizes the row states.
        if (rsa) {
          EXPECT_LE(info.ulMinKeySize, 2048u);
          EXPECT_GE(info.ulMaxKeySize, 2048u);
        } else if (!sm2 && type != CKM_RC2_ECB && type != CKM_RC2_CBC && type != CKM_RC2_CBC_PAD) {
          // CKA_VALUE gives bytes. The RC4 row counts bits, so the 16-byte key becomes 16 × 8 =
          // 128, checked against that row's range. AES compares 16 against its 16..32 bytes
          // directly.
          const CK_ULONG length = attribute(s, key, CKA_VALUE).size() * (type == CKM_RC4 ? 8 : 1);
          EXPECT_LE(info.ulMinKeySize, length);
          EXPECT_GE(info.ulMaxKeySize, length);
        }
        // Raw RSA takes a block of the modulus's length (2048 bits).
        CK_BYTE plain[256] = {};
        // Raw RSA puts the 16 bytes at offset 240 (240 + 16 = 256), giving a full block with
        // leading zeros. Every other mechanism takes only the 16 bytes.
        std::copy(data, data + sizeof data, plain + (type == CKM_RSA_X_509 ? 240 : 0));
        const CK_ULONG plainLength = type == CKM_RSA_X_509 ? 256 : sizeof data;
        if (info.flags & CKF_ENCRYPT) {
          ASSERT_EQ(C_EncryptInit(s, &m, key), CKR_OK);
          ASSERT_EQ(C_Encrypt(s, plain, plainLength, out, &outLength), CKR_OK);
        }
        // Deciphering reads the out and outLength left by the encipherment above, so this round
        // trip needs the row to list encryption as well.
        if (info.flags & CKF_DECRYPT) {
          CK_BYTE back[1024];
          CK_ULONG backLength = sizeof back;
          ASSERT_EQ(C_DecryptInit(s, &m, keyBack), CKR_OK);
          ASSERT_EQ(C_Decrypt(s, out, outLength, back, &backLength), CKR_OK);
          // Length and content must match exactly, so a padded mode must strip its padding on the
          // way back.
          ASSERT_EQ(backLength, plainLength);
          EXPECT_TRUE(std::equal(plain, plain + plainLength, back));
        }
        if (info.flags & CKF_WRAP) {
          // Every wrapping mechanism is probed by wrapping a freshly generated triple-DES key
          // under this row's key.
          const CK_OBJECT_HANDLE wrapped = secretKey(s, CKM_DES3_KEY_GEN);
          CK_BYTE blob[1024];
          CK_ULONG blobLength = sizeof blob;
          EXPECT_EQ(C_WrapKey(s, &m, key, wrapped, blob, &blobLength), CKR_OK);
        }
      }
      if (info.flags & (CKF_SIGN | CKF_VERIFY)) {
        // Only RSA and SM2 have pairs made above, so any other signing row stops the test here.
        ASSERT_TRUE(rsa || sm2) << "a signing mechanism without a probe";
        if (rsa) {
          EXPECT_LE(info.ulMinKeySize, 2048u);
          EXPECT_GE(info.ulMaxKeySize, 2048u);
        }
        CK_MECHANISM m = {type, nullptr, 0};
        // CKM_ECSM2 signs a 32-byte digest.
        CK_BYTE digest[32] = {7};
        CK_BYTE_PTR signed_ = sm2 ? digest : data;
        const CK_ULONG signedLength = sm2 ? sizeof digest : sizeof data;
        // Reset because an earlier digest or encipherment in the same iteration may have shrunk
        // outLength.
        outLength = sizeof out;
        // SM2 signs with the pair generated with CKA_SIGN true.
        ASSERT_EQ(C_SignInit(s, &m, sm2 ? sm2Pri : rsaPri), CKR_OK);
        ASSERT_EQ(C_Sign(s, signed_, signedLength, out, &outLength), CKR_OK);
        ASSERT_EQ(C_VerifyInit(s, &m, sm2 ? sm2Pub : rsaPub), CKR_OK);
        EXPECT_EQ(C_Verify(s, signed_, signedLength, out, outLength), CKR_OK);
      }
    }
  }
}

// The sizes a row states are the ones its functions take: keys generated
// at both ends of a row work, keys just outside it are refused.
TEST_F(MechanismProbe, StatedKeySizesAreTheOnesTaken) {
  // A failed lookup is recorded with the type in hex, and the zeroed info is returned anyway.
  const auto info = [](CK_SLOT_ID slot, CK_MECHANISM_TYPE type) {
    CK_MECHANISM_INFO i{};
    EXPECT_EQ(C_GetMechanismInfo(slot, type, &i), CKR_OK) << std::hex << type;
    return i;
  };
  // Secret keys of a length the caller gives: in bytes, from the row's
  // bits or bytes.
  const struct {
    CK_MECHANISM_TYPE generator;
    CK_ULONG bytesPerUnit;  // 0: the row counts bits
  } secrets[] = {{CKM_GENERIC_SECRET_KEY_GEN, 0}, {CKM_RC2_KEY_GEN, 0}, {CKM_RC4_KEY_GEN, 0},
                 {CKM_AES_KEY_GEN, 1}};
  for (const CK_SLOT_ID slot : {kSoft, kUsb}) {
    const CK_SESSION_HANDLE s = slot == kSoft ? soft_ : usb_;
    for (const auto& secret : secrets) {
      SCOPED_TRACE(testing::Message() << "slot " << slot << " generator 0x" << std::hex << secret.generator);
      const CK_MECHANISM_INFO i = info(slot, secret.generator);
      // Bit rows become byte lengths. For example, 8..2048 bits gives 1..256 bytes, while the AES
      // row is already 16..32 bytes.
      const CK_ULONG least = secret.bytesPerUnit != 0 ? i.ulMinKeySize : i.ulMinKeySize / 8;
      const CK_ULONG most = secret.bytesPerUnit != 0 ? i.ulMaxKeySize : i.ulMaxKeySize / 8;
      CK_MECHANISM m = {secret.generator, nullptr, 0};
      // Both ends must be accepted, and one unit below and one above must give
      // CKR_ATTRIBUTE_VALUE_INVALID.
      for (const CK_ULONG length : {least, most, least - 1, most + 1}) {
        CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, const_cast<CK_ULONG*>(&length), sizeof length}};
        CK_OBJECT_HANDLE h = 0;
        // A zero length always counts as outside, even when dividing a small bit minimum by 8
        // makes least 0.
        const bool inside = length >= least && length <= most && length != 0;
        EXPECT_EQ(C_GenerateKey(s, &m, t, 1, &h), inside ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID)
            << length;
      }
    }
    // RSA pairs at both ends of the row (the USB token's card makes 1,024
    // and 2,048 bits), and just outside it.
    const CK_MECHANISM_INFO pairs = info(slot, CKM_RSA_PKCS_KEY_PAIR_GEN);
    // The software token's row starts at 512 bits, the USB token's at 1024.
    EXPECT_EQ(pairs.ulMinKeySize, slot == kSoft ? 512u : 1024u);
    // Steps of 8 bits make the outside sizes one byte off, e.g. 1016 and 2056 on the USB token.
    for (const CK_ULONG bits : {pairs.ulMinKeySize, pairs.ulMaxKeySize, pairs.ulMinKeySize - 8,
                                pairs.ulMaxKeySize + 8}) {
      SCOPED_TRACE(testing::Message() << "slot " << slot << " pair of " << bits);
      CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_BYTE e[] = {1, 0, 1};
      CK_ULONG b = bits;
      CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &b, sizeof b}, {CKA_PUBLIC_EXPONENT, e, 3}};
      CK_OBJECT_HANDLE pub = 0, pri = 0;
      const bool inside = bits >= pairs.ulMinKeySize && bits <= pairs.ulMaxKeySize;
      // No private template is given. An out-of-range modulus must give CKR_KEY_SIZE_RANGE rather
      // than an attribute error.
      EXPECT_EQ(C_GenerateKeyPair(s, &m, pubT, 2, nullptr, 0, &pub, &pri),
                inside ? CKR_OK : CKR_KEY_SIZE_RANGE);
    }
  }
  // The hash-and-sign rows start where the DigestInfo fits: a key of the
  // stated least size signs and verifies, one a byte shorter is refused.
  for (const CK_MECHANISM_TYPE type : {CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS}) {
    // Only the software token is checked here. For example, the SHA-512 row starting at 752 bits
    // means a 752-bit key signs and a 744-bit key is refused.
    const CK_MECHANISM_INFO i = info(kSoft, type);
    for (const CK_ULONG bits : {i.ulMinKeySize, i.ulMinKeySize - 8}) {
      SCOPED_TRACE(testing::Message() << std::hex << type << std::dec << " key of " << bits);
      CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_BYTE e[] = {1, 0, 1};
      CK_ULONG b = bits;
      CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &b, sizeof b}, {CKA_PUBLIC_EXPONENT, e, 3}};
      CK_OBJECT_HANDLE pub = 0, pri = 0;
      ASSERT_EQ(C_GenerateKeyPair(soft_, &gen, pubT, 2, nullptr, 0, &pub, &pri), CKR_OK);
      CK_MECHANISM m = {type, nullptr, 0};
      // Below the minimum, both SignInit and VerifyInit must refuse, and no signature is
      // attempted.
      if (bits < i.ulMinKeySize) {
        EXPECT_EQ(C_SignInit(soft_, &m, pri), CKR_KEY_SIZE_RANGE);
        EXPECT_EQ(C_VerifyInit(soft_, &m, pub), CKR_KEY_SIZE_RANGE);
        continue;
      }
      CK_BYTE data[20] = {1}, signature[256];
      CK_ULONG length = sizeof signature;
      ASSERT_EQ(C_SignInit(soft_, &m, pri), CKR_OK);
      ASSERT_EQ(C_Sign(soft_, data, sizeof data, signature, &length), CKR_OK);
      // A PKCS#1 signature is as long as the modulus in bytes, e.g. 752 / 8 = 94.
      EXPECT_EQ(length, bits / 8);
      ASSERT_EQ(C_VerifyInit(soft_, &m, pub), CKR_OK);
      EXPECT_EQ(C_Verify(soft_, data, sizeof data, signature, length), CKR_OK);
    }
  }
}

}  // namespace
