// SM2 time stamps. OpenSSL 3.0 cannot sign PKCS#7 with SM2 (so "openssl ts
// -reply" cannot make them); the token is put together here with OpenSSL's
// PKCS#7 and TS structures around a TSTInfo of "openssl ts", its signed
// attributes signed with SM2 and SM3 under the default identity.
#include "foundation/crypto/openssl_msg_hash.h"
#include "timestamp_fixture.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include <algorithm>
#include <string>

namespace tessmoor::tstest {
namespace {

using TstInfoPtr = velk::OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;
using Pkcs7Ptr = velk::OpenSslPtr<PKCS7, PKCS7_free>;
using TsRespPtr = velk::OpenSslPtr<TS_RESP, TS_RESP_free>;
using StatusPtr = velk::OpenSslPtr<TS_STATUS_INFO, TS_STATUS_INFO_free>;
using OctetPtr = velk::OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

// The TSTInfo of an "openssl ts" response, its imprint replaced.
TstInfoPtr TstInfoWithImprint(const Bytes& response, const Bytes& imprint) {
  const unsigned char* p = response.data();
  TsRespPtr resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(response.size())));
  // Null when the response does not decode or carries no TSTInfo.
  if (!resp || TS_RESP_get_tst_info(resp.get()) == nullptr) return nullptr;
  // Duplicated so that the result outlives resp, which frees its own TSTInfo on return.
  TstInfoPtr tst(TS_TST_INFO_dup(TS_RESP_get_tst_info(resp.get())));
  TS_MSG_IMPRINT* mi = TS_TST_INFO_get_msg_imprint(tst.get());
  // The imprint bytes are copied in, while the imprint's algorithm stays as in the source
  // response.
  if (TS_MSG_IMPRINT_set_msg(mi, const_cast<unsigned char*>(imprint.data()), static_cast<int>(imprint.size())) != 1) {
    return nullptr;
  }
  return tst;
}

// A granted response whose token carries the TSTInfo, signed by the SM2 key
// and certificate; with `padding`, one more signed attribute of that many
// bytes.
Bytes Sm2Response(TstInfoPtr tst, X509* cert, EVP_PKEY* key, size_t padding = 0) {
  // The TSTInfo's DER is both the carried content and the input of the SM3 digest. It is copied
  // out so that OpenSSL's buffer can be freed at once.
  unsigned char* tstDer = nullptr;
  const int tstLength = i2d_TS_TST_INFO(tst.get(), &tstDer);
  if (tstLength <= 0) return {};
  const Bytes content(tstDer, tstDer + tstLength);
  OPENSSL_free(tstDer);

  Pkcs7Ptr token(PKCS7_new());
  PKCS7_set_type(token.get(), NID_pkcs7_signed);
  // The inner content is built by hand: TSTInfo type holding an OCTET STRING of the DER. The empty
  // contents that PKCS7_set_type made are freed and replaced.
  PKCS7* inner = PKCS7_new();
  ASN1_OBJECT_free(inner->type);
  inner->type = OBJ_nid2obj(NID_id_smime_ct_TSTInfo);
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(octets, content.data(), static_cast<int>(content.size()));
  inner->d.other = ASN1_TYPE_new();
  ASN1_TYPE_set(inner->d.other, V_ASN1_OCTET_STRING, octets);
  PKCS7_free(token->d.sign->contents);
  token->d.sign->contents = inner;

  // The signer is named by the issuer and serial of the TSA certificate, with SM3 as the digest
  // and SM2 as the signature algorithm.
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  ASN1_INTEGER_set(si->version, 1);
  X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert));
  ASN1_INTEGER_free(si->issuer_and_serial->serial);
  si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
  X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(NID_sm3), V_ASN1_NULL, nullptr);
  // The SM2 identifier gets no parameters field at all, unlike the digest's NULL.
  X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_sm2), V_ASN1_UNDEF, nullptr);
  // Signed attributes: content type and the SM3 digest of the TSTInfo, plus, with padding, an
  // attribute of that many 0x5A bytes.
  PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_id_smime_ct_TSTInfo));
  const Bytes digest = Digest(EVP_sm3(), content);
  ASN1_OCTET_STRING* md = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(md, digest.data(), static_cast<int>(digest.size()));
  PKCS7_add_signed_attribute(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, md);
  if (padding > 0) {
    const Bytes filler(padding, 0x5A);
    ASN1_OCTET_STRING* extra = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(extra, filler.data(), static_cast<int>(filler.size()));
    PKCS7_add_signed_attribute(si, NID_pkcs9_unstructuredName, V_ASN1_OCTET_STRING, extra);
  }
  unsigned char* attrs = nullptr;
  // The attributes are encoded in their signed SET form and signed by SignData with SM3 under the
  // default identity.
  const int attrsLength =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  const Bytes signature = SignData(key, EVP_sm3(), Bytes(attrs, attrs + attrsLength));
  OPENSSL_free(attrs);
  ASN1_OCTET_STRING_set(si->enc_digest, signature.data(), static_cast<int>(signature.size()));
  // si belongs to this code until PKCS7_add_signer takes it, so it is freed on either failure.
  if (signature.empty() || PKCS7_add_signer(token.get(), si) != 1) {
    PKCS7_SIGNER_INFO_free(si);
    return {};
  }
  // The certificate is carried in the token, so verify({}) is not handed a signer certificate.
  PKCS7_add_certificate(token.get(), cert);

  TsRespPtr resp(TS_RESP_new());
  StatusPtr status(TS_STATUS_INFO_new());
  TS_STATUS_INFO_set_status(status.get(), TS_STATUS_GRANTED);
  TS_RESP_set_status_info(resp.get(), status.get());
  // The response takes token and tst, so both owners release them here.
  TS_RESP_set_tst_info(resp.get(), token.release(), tst.release());
  unsigned char* der = nullptr;
  const int length = i2d_TS_RESP(resp.get(), &der);
  if (length <= 0) return {};
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// SM3(Z || message) for the user's SM2 certificate and identity.
Bytes Sm3WithZ(const Bytes& userCert, const std::string& id, const Bytes& message) {
  CertPtr cert = LoadCert(userCert);
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
  // Only a 65-byte point is used: one prefix byte, then 32-byte X and Y. A compressed 33-byte key
  // gives an empty result.
  if (ASN1_STRING_length(bits) != 65) return {};
  const uint8_t* point = ASN1_STRING_get0_data(bits);
  COpenSSLMsgHash hash;
  hash.set_UseZ(true);
  hash.set_PublicKey(std::span<const uint8_t, 32>(point + 1, 32), std::span<const uint8_t, 32>(point + 33, 32));
  Bytes out(32);
  uint32_t length = 32;
  // Init gets the SM3 flag (the value get_msgImprint reports for these tokens) and the raw
  // identity bytes. With UseZ set, the Z value from key and identity is hashed ahead of the
  // message.
  if (hash.Init(0x4000, std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size())) != 0 ||
      hash.Update(message) != 0 || hash.Final(out.data(), &length) != 0) {
    return {};
  }
  return out;
}

class Sm2TimestampTest : public TimestampTest {
 protected:
  // SM2 responses around the TSTInfo of sm3.tsr, signed by the SM2 TSA's key and certificate. The
  // result is empty when either file fails to load.
  Bytes Response(const Bytes& imprint, size_t padding = 0) {
    const Bytes certDer = Tsa().sm2.File("tsa.der");
    CertPtr cert = LoadCert(certDer);
    PkeyPtr key = LoadKey(Tsa().sm2.dir() + "/tsa.key.pem");
    if (!cert || !key) return {};
    return Sm2Response(TstInfoWithImprint(Tsa().Read("sm3.tsr"), imprint), cert.get(), key.get(), padding);
  }
};

TEST_F(Sm2TimestampTest, VerifiesSm2TokensAndTheUsersZValue) {
  const Bytes message = Tsa().Read("msg.bin");
  const Bytes user = Tsa().sm2.File("user.der");
  const Bytes withZ = Sm3WithZ(user, "alice@example", message);
  ASSERT_EQ(withZ.size(), 32u);
  // The imprint is the Z-prefixed digest, so only a check that derives Z from the same certificate
  // and identity can match it.
  const Bytes der = Response(withZ);
  ASSERT_FALSE(der.empty());

  CTimestamp ts;
  ASSERT_EQ(ts.decode(der.data(), static_cast<uint32_t>(der.size())), 0u);
  uint32_t alg = 0;
  uint32_t length = 0;
  ASSERT_EQ(ts.get_msgImprint(&alg, nullptr, &length), 0u);
  // 0x4000 is also the algorithm these tests pass to verifyMessage for SM3.
  EXPECT_EQ(alg, 0x4000u);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(ts.verify({}), 0u);
  EXPECT_EQ(ts.verifyMessage(message, 0x4000, {}, u"alice@example", user), 0u);
  // Without the user's certificate, or with another identity, the digest differs.
  EXPECT_EQ(ts.verifyMessage(message, 0x4000, {}, u"alice@example", {}), 0x82000001u);
  EXPECT_EQ(ts.verifyMessage(message, 0x4000, {}, u"bob@example", user), 0x82000001u);

  // A plain SM3 imprint and a file.
  const Bytes plain = Response(Digest(EVP_sm3(), message));
  // The same CTimestamp object decodes a second response here, one whose imprint is plain SM3 of
  // the message.
  ASSERT_EQ(ts.decode(plain.data(), static_cast<uint32_t>(plain.size())), 0u);
  const std::string file = Tsa().Path("msg.bin");
  // The UTF-16 path is made by widening each char, which keeps only ASCII paths intact.
  EXPECT_EQ(ts.verifyFile(std::u16string(file.begin(), file.end()), 0x4000, {}, u"", {}), 0u);

  // A changed SM2 signature: the signature check's own code.
  ASSERT_EQ(ts.get_signature(nullptr, &length), 0u);
  Bytes signature(length);
  ASSERT_EQ(ts.get_signature(signature.data(), &length), 0u);
  Bytes bad = plain;
  // The signature bytes are found inside the DER and one bit of their eleventh byte is flipped.
  // Decode still succeeds, so the failure comes from verify.
  const auto at = std::search(bad.begin(), bad.end(), signature.begin(), signature.end());
  ASSERT_NE(at, bad.end());
  at[10] ^= 1;
  ASSERT_EQ(ts.decode(bad.data(), static_cast<uint32_t>(bad.size())), 0u);
  EXPECT_EQ(ts.verify({}), 0x81000006u);
}

// Signed attributes are hashed at whatever size they come.
TEST_F(Sm2TimestampTest, LargeSignedAttributes) {
  const Bytes message = Tsa().Read("msg.bin");
  // 3000 filler bytes are more than 255, so the attributes' DER length needs the 0x82 two-byte
  // form.
  const Bytes der = Response(Digest(EVP_sm3(), message), 3000);
  ASSERT_FALSE(der.empty());
  CTimestamp ts;
  ASSERT_EQ(ts.decode(der.data(), static_cast<uint32_t>(der.size())), 0u);
  // Checked against the plain SM3 digest, since this imprint has no Z value.
  EXPECT_EQ(ts.verify(Digest(EVP_sm3(), message), {}), 0u);
}

}  // namespace
}  // namespace tessmoor::tstest
