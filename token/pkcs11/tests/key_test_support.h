// Shared by the tests of key generation, ciphers and wrapping: an initialised
// module with the software token in slot 1 (user PIN "1234") and an
// emulated token in slot 2 (SM1 stand-in, user PIN "40620937"), sessions
// logged in on both, and attribute helpers.
#pragma once

#include "device_layer.h"
#include "module_test_support.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <string>
#include <vector>

namespace halvextest {

// The public key of an RSA key object (modulus, exponent) as an OpenSSL key.
inline EVP_PKEY* rsaPublicKey(const Bytes& n, const Bytes& e) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return key;
}

class KeyTest : public LoggedInTokens {
 protected:
  void SetUp() override {
    tokensim::FactorySettings factory;
    factory.sm1StandIn = true;
    startLoggedIn(factory);
  }
  Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (C_GetAttributeValue(s, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      return {};
    }
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return value;
  }
  CK_ULONG number(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ULONG v = ~0ul;
    CK_ATTRIBUTE a{type, &v, sizeof v};
    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return v;
  }
  // A session secret key with the given value.
  CK_OBJECT_HANDLE secretKey(CK_SESSION_HANDLE s, CK_KEY_TYPE type, const Bytes& value,
                             bool extractable = true) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL ex = extractable ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_EXTRACTABLE, &ex, 1},
                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(s, t, 4, &h), CKR_OK);
    return h;
  }

};

}  // namespace halvextest
