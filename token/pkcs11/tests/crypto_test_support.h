// Shared by the tests of the cryptographic operations: the software token
// (slot 1) and an emulated USB token (slot 2), both logged in with a
// read-write session, and the key objects the tests sign with: software
// RSA keys imported by C_CreateObject, container keys made on the card
// with objects that name their container.
#pragma once

#include "device_layer.h"
#include "key_conversion.h"
#include "module_test_support.h"
#include "slot_list.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace halvextest {

struct KeyPair {
  CK_OBJECT_HANDLE privateKey = 0;
  CK_OBJECT_HANDLE publicKey = 0;
};

class CryptoTest : public LoggedInTokens {
 protected:
  // An attribute's value, read as a caller would: its length, then it.
  static Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return out;
  }

  DEVHANDLE usbDevice() {
    halvex::SLOT_LIST* slot = nullptr;
    if (halvex::CII_GetSlotInfoBySlotId(kUsb, &slot) != CKR_OK || !slot->token) return nullptr;
    return slot->token->device;
  }

  // An RSA key pair made here and imported with all its numbers (or
  // without the CRT numbers), optionally naming a container.
  KeyPair importRsa(CK_SESSION_HANDLE s, const halvex::RsaPrivateKey& key, bool crt = true,
                    const std::string& container = "") {
    halvex::ATTRIBUTE_LIST priv, pub;
    halvex::RsaPublicKey pubRecord;
    pubRecord.bits = key.bits;
    pubRecord.modulus = key.modulus;
    pubRecord.publicExponent = key.publicExponent;
    EXPECT_EQ(halvex::CII_PriKeyToPriKeyObject(key, priv, 0), CKR_OK);
    EXPECT_EQ(halvex::CII_PubKeyToPubKeyObject(pubRecord, pub), CKR_OK);
    if (!crt) {
      std::erase_if(priv, [](const halvex::Attribute& a) {
        return a.type == CKA_PRIME_1 || a.type == CKA_PRIME_2 || a.type == CKA_EXPONENT_1 ||
               a.type == CKA_EXPONENT_2 || a.type == CKA_COEFFICIENT;
      });
    }
    KeyPair pair;
    pair.privateKey = create(s, priv, CKO_PRIVATE_KEY, CKK_RSA, container, true);
    pair.publicKey = create(s, pub, CKO_PUBLIC_KEY, CKK_RSA, container, true);
    return pair;
  }

  // A key pair generated in a container of the USB token: RSA of `bits`,
  // or SM2 when bits is 0; the signing pair or the exchange pair.
  KeyPair containerPair(const std::string& name, uint32_t bits, bool signingPair = true) {
    halvex::ContainerHandle container;
    EXPECT_EQ(halvex::CII_Kiv_OpenContainer(usbDevice(), name, &container), SAR_OK);
    halvex::ATTRIBUTE_LIST priv, pub;
    const CK_KEY_TYPE type = bits == 0 ? CKK_EC : CKK_RSA;
    if (bits == 0) {
      halvex::Sm2PublicKey key;
      EXPECT_EQ(halvex::CII_Kiv_GenECCKey(container.get(), signingPair ? 0x20100 : 0x20400,
                                          signingPair ? 1 : 0, &key),
                SAR_OK);
      EXPECT_EQ(halvex::CII_ECCPubKeyToPubKeyObject(key, pub), CKR_OK);
      halvex::Sm2PrivateKey none;
      none.bits = 256;
      EXPECT_EQ(halvex::CII_ECCPriKeyToPriKeyObject(none, priv, 1), CKR_OK);
    } else {
      halvex::RsaPublicKey key;
      EXPECT_EQ(halvex::CII_Kiv_GenRSAKey(container.get(), bits, signingPair ? 1 : 0, &key), SAR_OK);
      EXPECT_EQ(halvex::CII_PubKeyToPubKeyObject(key, pub), CKR_OK);
      halvex::RsaPrivateKey partial;
      partial.bits = key.bits;
      partial.modulus = key.modulus;
      partial.publicExponent = key.publicExponent;
      EXPECT_EQ(halvex::CII_PriKeyToPriKeyObject(partial, priv, 1), CKR_OK);
    }
    container.close();
    KeyPair pair;
    pair.privateKey = create(usb_, priv, CKO_PRIVATE_KEY, type, name, signingPair);
    pair.publicKey = create(usb_, pub, CKO_PUBLIC_KEY, type, name, signingPair);
    return pair;
  }

  // A session key object from converted attributes; the usage flags tell
  // the signing pair from the exchange pair.
  CK_OBJECT_HANDLE create(CK_SESSION_HANDLE s, const halvex::ATTRIBUTE_LIST& attrs,
                          CK_OBJECT_CLASS cls, CK_KEY_TYPE type, const std::string& container,
                          bool signing) {
    std::vector<CK_ATTRIBUTE> t;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG c = cls, k = type;
    t.push_back({CKA_CLASS, &c, sizeof c});
    t.push_back({CKA_KEY_TYPE, &k, sizeof k});
    for (const halvex::Attribute& a : attrs) {
      if (a.type == CKA_CLASS || a.type == CKA_KEY_TYPE || a.type == CKA_LOCAL) continue;
      t.push_back({a.type, const_cast<uint8_t*>(a.value.data()), a.value.size()});
    }
    if (cls == CKO_PRIVATE_KEY) {
      t.push_back({CKA_SIGN, signing ? &yes : &no, 1});
      t.push_back({CKA_DECRYPT, signing ? &no : &yes, 1});
    } else {
      t.push_back({CKA_VERIFY, signing ? &yes : &no, 1});
      t.push_back({CKA_ENCRYPT, signing ? &no : &yes, 1});
    }
    if (!container.empty()) {
      t.push_back({VORN_SELF_NAME, const_cast<char*>(container.data()), container.size()});
    }
    if (type == CKK_RSA) {
      CK_OBJECT_HANDLE h = 0;
      EXPECT_EQ(C_CreateObject(s, t.data(), t.size(), &h), CKR_OK);
      return h;
    }
    // C_CreateObject makes RSA keys only; SM2 key objects come from key
    // generation and from containers, so they go into the list directly.
    return insertObject(s, t);
  }

  // A session object of the template put into the token's list directly,
  // past C_CreateObject's rules (for objects only other paths make). Its
  // CKA_CLASS and CKA_KEY_TYPE are CK_ULONG values, stored as 4 bytes.
  CK_OBJECT_HANDLE insertObject(CK_SESSION_HANDLE s, const std::vector<CK_ATTRIBUTE>& t) {
    halvex::SLOT_LIST* slot = nullptr;
    EXPECT_EQ(halvex::CII_GetSlotInfoBySlotId(s % 10, &slot), CKR_OK);
    halvex::TOKEN_STRUCT& token = *slot->token;
    halvex::ObjectNode node;
    node.handle = halvex::CII_NewObjectHandle(token.objectCounter, s, token.sessionObjects,
                                              token.tokenObjects);
    node.creatingSession = s;
    CK_ULONG cls = 0;
    for (const CK_ATTRIBUTE& a : t) {
      if (a.type == CKA_CLASS) cls = *static_cast<CK_ULONG*>(a.pValue);
    }
    node.privateFlag = cls == CKO_PRIVATE_KEY ? 1 : 0;
    std::vector<CK_ATTRIBUTE> stored;
    for (const CK_ATTRIBUTE& a : t) {
      if (a.type == CKA_CLASS || a.type == CKA_KEY_TYPE) {
        static thread_local uint32_t numbers[2];
        uint32_t& n = numbers[a.type == CKA_CLASS ? 0 : 1];
        n = static_cast<uint32_t>(*static_cast<CK_ULONG*>(a.pValue));
        stored.push_back({a.type, &n, 4});
      } else {
        stored.push_back(a);
      }
    }
    EXPECT_EQ(halvex::CII_InsertAttributeList(node.attributes, stored.data(), stored.size()),
              CKR_OK);
    const CK_OBJECT_HANDLE h = node.handle;
    token.sessionObjects.push_back(std::move(node));
    return h;
  }

};

}  // namespace halvextest
