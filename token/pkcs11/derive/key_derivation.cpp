// C_DeriveKey: the SSL 3.0 derivations. The elliptic-curve derivations
// have no computation bound to them and are refused.
#include "key_derivation.h"

#include "halvex_log.h"
#include "key_rules.h"
#include "key_generation.h"
#include "object_functions.h"
#include "object_rights.h"

#include "library_context.h"

#include <openssl/crypto.h>

#include <cstring>
#include <functional>

namespace halvex {
namespace {

// Logging category name used by the HLOG macros of this file.
constexpr char kLogFile[] = "derive";

// A null pointer becomes an empty span whatever n is. checkRandoms has already refused null with a
// nonzero length.
std::span<const uint8_t> bytes(const CK_BYTE* p, CK_ULONG n) {
  return p == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(p, n);
}

// A random may be absent only with length zero. A null pointer with a length is
// CKR_MECHANISM_PARAM_INVALID before any key material is read.
CK_RV checkRandoms(const CK_SSL3_RANDOM_DATA& r) {
  if ((r.pClientRandom == nullptr && r.ulClientRandomLen != 0) ||
      (r.pServerRandom == nullptr && r.ulServerRandomLen != 0)) {
    HLOG_ERROR("------------>param random", CKR_MECHANISM_PARAM_INVALID);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

// The base key's secret: its CKA_VALUE, at least 48 bytes, of which the
// first 48 count.
CK_RV baseSecret(const ObjectNode& base, std::span<const uint8_t>* secret) {
  // The base key's own CKA_VALUE, with no copy: the span returned points into the base object's
  // attribute storage.
  const Attribute* value = CII_SearchAttributeList(CKA_VALUE, base.attributes);
  if (value == nullptr) {
    HLOG_ERROR("------------>Look up CKA_VALUE attribute", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  // kSsl3SecretLength bytes are required. Longer values are cut to that prefix and shorter ones
  // are CKR_KEY_TYPE_INCONSISTENT.
  if (value->value.size() < kSsl3SecretLength) {
    HLOG_ERROR("------------>base key length", CKR_KEY_TYPE_INCONSISTENT);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  *secret = std::span<const uint8_t>(value->value.data(), kSsl3SecretLength);
  return CKR_OK;
}

// A derived secret key: the template, the defaults, then CKA_VALUE.
CK_RV derivedObject(TOKEN_STRUCT& token, CK_SESSION_HANDLE hSession, const ATTRIBUTE_LIST& templ,
                    CK_MECHANISM_TYPE mechanism, std::span<const uint8_t> value,
                    std::vector<ObjectNode>* nodes) {
  // The template is copied, so each derived object starts from the same caller template. The
  // secret-key defaults come next and the value last.
  ATTRIBUTE_LIST attributes = templ;
  if (const CK_RV rv = CIII_AddSecretKeyAttribute(attributes, mechanism); rv != CKR_OK) {
    HLOG_ERROR("------------>CIII_AddSecretKeyAttribute", rv);
    return rv;
  }
  std::vector<uint8_t> v(value.begin(), value.end());
  // A CKA_VALUE given in the template is overwritten, so the caller can never choose the derived
  // secret.
  if (Attribute* a = CII_SearchAttributeList(CKA_VALUE, attributes)) {
    a->value = std::move(v);
  } else {
    attributes.push_back(Attribute{CKA_VALUE, std::move(v)});
  }
  // The node is only collected here; CI_DeriveKey files all nodes together once every derivation
  // step has succeeded.
  nodes->push_back(newObjectNode(token, hSession, std::move(attributes)));
  return CKR_OK;
}

// The 16-byte MD5 of the parts joined in order, used by the exportable key and IV steps.
std::array<uint8_t, 16> md5(std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, 16> out{};
  digestOf("MD5", parts, out);
  return out;
}

// The mechanism's parameter block: missing CKR_GENERAL_ERROR, of another
// size CKR_MECHANISM_PARAM_INVALID.
template <typename Params>
CK_RV readParameter(const CK_MECHANISM& m, Params* p) {
  // The checks run in order: a missing block, then a wrong size, then the copy. The struct is
  // copied, but any pointers inside it still point into the caller's memory.
  if (m.pParameter == nullptr) {
    HLOG_ERROR("------------>param", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  if (m.ulParameterLen != sizeof(Params)) {
    HLOG_ERROR("------------>param length", CKR_MECHANISM_PARAM_INVALID);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  std::memcpy(p, m.pParameter, sizeof(Params));
  return CKR_OK;
}

// Derives one secret key whose CKA_VALUE is the SSL 3.0 master secret of the base key's pre-master
// secret and the two randoms.
CK_RV masterKeyDerive(TOKEN_STRUCT& token, CK_SESSION_HANDLE hSession, const CK_MECHANISM& m,
                      const ATTRIBUTE_LIST& templ, const ObjectNode& base,
                      std::vector<ObjectNode>* nodes) {
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS p;
  if (const CK_RV rv = readParameter(m, &p); rv != CKR_OK) return rv;
  if (const CK_RV rv = checkRandoms(p.RandomInfo); rv != CKR_OK) return rv;
  std::span<const uint8_t> preMaster;
  if (const CK_RV rv = baseSecret(base, &preMaster); rv != CKR_OK) return rv;
  HLOG_DEBUG("============>SSL pre master key:", 0);
  // The client random goes before the server random here, unlike the key block below.
  auto master = ssl3MasterSecret(preMaster,
                                 bytes(p.RandomInfo.pClientRandom, p.RandomInfo.ulClientRandomLen),
                                 bytes(p.RandomInfo.pServerRandom, p.RandomInfo.ulServerRandomLen));
  HLOG_DEBUG("======>SSL master key:", 0);
  const CK_RV rv = derivedObject(token, hSession, templ, m.mechanism, master, nodes);
  // The master secret is wiped once derivedObject has copied it into the new object's attributes.
  OPENSSL_cleanse(master.data(), master.size());
  return rv;
}

// Derives four keys in order (client MAC, server MAC, client key, server key) and prepares a
// commit step. That step writes the handles and IVs into the caller's CK_SSL3_KEY_MAT_OUT only
// after CI_DeriveKey has filed the objects.
CK_RV keyAndMacDerive(TOKEN_STRUCT& token, CK_SESSION_HANDLE hSession, const CK_MECHANISM& m,
                      const ATTRIBUTE_LIST& templ, const ObjectNode& base,
                      std::vector<ObjectNode>* nodes, std::function<void()>* commit) {
  CK_SSL3_KEY_MAT_PARAMS p;
  if (const CK_RV rv = readParameter(m, &p); rv != CKR_OK) return rv;
  if (const CK_RV rv = checkRandoms(p.RandomInfo); rv != CKR_OK) return rv;
  // Any nonzero bIsExport counts as exportable.
  const bool exportable = p.bIsExport != CK_FALSE;
  const size_t macLength = p.ulMacSizeInBits / 8;
  const size_t keyLength = p.ulKeySizeInBits / 8;
  // Sizes are whole bytes: bit counts are divided by 8 and any remainder is dropped.
  const size_t ivLength = p.ulIVSizeInBits / 8;
  // The sum below cannot wrap for any size the salts can serve.
  const bool sizesFit = p.ulMacSizeInBits <= 1280 && p.ulKeySizeInBits <= 1280 &&
                        p.ulIVSizeInBits <= 1280;
  // The key block holds two of each item, so it needs the bit sum divided by 4 in bytes. Example:
  // MAC 160, key 128 and IV 64 bits, not exportable, give 352/64 + 1 = 6 blocks. Exportable IVs
  // come from MD5, so their bits are left out. Sizes over 1280 bits force kSsl3MaxBlocks + 1,
  // which the check below refuses.
  const size_t blocks =
      sizesFit ? (p.ulMacSizeInBits + p.ulKeySizeInBits + (exportable ? 0 : p.ulIVSizeInBits)) / 64 + 1
               : kSsl3MaxBlocks + 1;
  HLOG_DEBUG(exportable ? "============>SSL is exportable:" : "======>SSL is not exportable:",
             exportable ? 1 : 0);
  HLOG_DEBUG("======>SSL ulMacSizeInBits:", static_cast<uint32_t>(p.ulMacSizeInBits));
  HLOG_DEBUG("======>SSL ulKeySizeInBits:", static_cast<uint32_t>(p.ulKeySizeInBits));
  HLOG_DEBUG("======>SSL ulIVSizeInBits:", static_cast<uint32_t>(p.ulIVSizeInBits));
  HLOG_DEBUG("======>SSL key block len:", static_cast<uint32_t>(blocks));
  // An exportable IV is cut from a 16-byte MD5 digest, so an IV longer than 16 bytes cannot be
  // served.
  if (blocks > kSsl3MaxBlocks || (exportable && ivLength > 16)) {
    HLOG_ERROR("------------>key block too long", CKR_MECHANISM_PARAM_INVALID);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_SSL3_KEY_MAT_OUT* out = p.pReturnedKeyMaterial;
  if (out == nullptr) {
    HLOG_ERROR("------------>pReturnedKeyMaterial", CKR_MECHANISM_PARAM_INVALID);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_SSL3_KEY_MAT_OUT material;
  // Works on a local copy of the output struct, so the caller's struct stays untouched unless
  // commit runs.
  std::memcpy(&material, out, sizeof material);
  // The IV buffers must exist whenever IVs are asked for. They are checked now so the commit,
  // which cannot fail, never writes through null.
  if (ivLength != 0 && (material.pIVClient == nullptr || material.pIVServer == nullptr)) {
    HLOG_ERROR("------------>IV buffers", CKR_MECHANISM_PARAM_INVALID);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  std::span<const uint8_t> master;
  if (const CK_RV rv = baseSecret(base, &master); rv != CKR_OK) return rv;
  HLOG_DEBUG("============>SSL master key:", 0);
  const auto client = bytes(p.RandomInfo.pClientRandom, p.RandomInfo.ulClientRandomLen);
  const auto server = bytes(p.RandomInfo.pServerRandom, p.RandomInfo.ulServerRandomLen);
  // The server random comes before the client random here, the reverse of the master-secret order.
  std::vector<uint8_t> keyBlock = ssl3KeyBlock(master, server, client, blocks);
  const uint8_t* kb = keyBlock.data();
  // The key block is laid out as client MAC, server MAC, client key, server key, then the two IVs
  // when not exportable. Example: with 20-byte MACs and 16-byte keys, the client key starts at
  // byte 40 and the server key at byte 56.
  std::span<const uint8_t> clientMac(kb, macLength), serverMac(kb + macLength, macLength);
  std::span<const uint8_t> clientKey(kb + 2 * macLength, keyLength);
  std::span<const uint8_t> serverKey(kb + 2 * macLength + keyLength, keyLength);
  std::array<uint8_t, 16> finalClient{}, finalServer{}, ivClient{}, ivServer{};
  std::span<const uint8_t> clientIv, serverIv;
  if (exportable) {
    // The exportable keys are MD5 of the key slice with the randoms, so they are always 16 bytes
    // whatever keyLength was. The client and server forms swap the order of the randoms.
    finalClient = md5({clientKey, client, server});
    finalServer = md5({serverKey, server, client});
    clientKey = finalClient;
    serverKey = finalServer;
    // The exportable IVs come from the randoms alone, cut to ivLength bytes of each digest.
    ivClient = md5({client, server});
    ivServer = md5({server, client});
    clientIv = std::span<const uint8_t>(ivClient.data(), ivLength);
    serverIv = std::span<const uint8_t>(ivServer.data(), ivLength);
  } else {
    clientIv = std::span<const uint8_t>(kb + 2 * macLength + 2 * keyLength, ivLength);
    serverIv = std::span<const uint8_t>(kb + 2 * macLength + 2 * keyLength + ivLength, ivLength);
  }
  HLOG_DEBUG("======>SSL Client write mac key:", 0);
  HLOG_DEBUG("======>SSL Server write mac key:", 0);
  HLOG_DEBUG("======>SSL Client write key:", 0);
  HLOG_DEBUG("======>SSL Server write key:", 0);
  CK_RV rv = CKR_OK;
  // The loop stops at the first failure. The nodes already made are dropped with the vector, since
  // nothing is filed on error.
  for (const auto& value : {clientMac, serverMac, clientKey, serverKey}) {
    if (rv = derivedObject(token, hSession, templ, m.mechanism, value, nodes); rv != CKR_OK) break;
  }
  if (rv == CKR_OK) {
    // Written once the objects are filed.
    std::array<uint8_t, 16> ivs[2]{};
    std::memcpy(ivs[0].data(), clientIv.data(), ivLength);
    std::memcpy(ivs[1].data(), serverIv.data(), ivLength);
    // The handles follow push order, so nodes[0] through nodes[3] match the loop's four values.
    material.hClientMacSecret = (*nodes)[0].handle;
    material.hServerMacSecret = (*nodes)[1].handle;
    material.hClientKey = (*nodes)[2].handle;
    material.hServerKey = (*nodes)[3].handle;
    *commit = [out, material, ivs, ivLength]() mutable {
      if (ivLength != 0) {
        std::memcpy(material.pIVClient, ivs[0].data(), ivLength);
        std::memcpy(material.pIVServer, ivs[1].data(), ivLength);
      }
      std::memcpy(out, &material, sizeof material);
      OPENSSL_cleanse(ivs, sizeof ivs);
    };
    HLOG_DEBUG("======>SSL Client IV:", 0);
    HLOG_DEBUG("======>SSL Server IV:", 0);
  }
  // Runs on success and failure alike, so no key bytes outlive the call in these locals.
  OPENSSL_cleanse(keyBlock.data(), keyBlock.size());
  for (auto* a : {&finalClient, &finalServer, &ivClient, &ivServer}) OPENSSL_cleanse(a->data(), 16);
  return rv;
}

}  // namespace

// The checks run in this order: library initialised, arguments, session, login, mechanism allowed
// for derivation, base handle, then CKA_DERIVE on the base. Only after them is the template
// converted and the key derived.
CK_RV CI_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                   CK_OBJECT_HANDLE_PTR phKey) {
  if (!isInitialized()) {
    HLOG_ERROR("--------->CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  // pTemplate is not checked here; toStoredForm receives it together with its count.
  if (pMechanism == nullptr || phKey == nullptr) return CKR_ARGUMENTS_BAD;
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  if (token.userLoggedIn == 0) {
    HLOG_ERROR("------>User Not Login", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (const CK_RV rv = checkMechanismUse(token.mechanisms, pMechanism->mechanism, CKF_DERIVE);
      rv != CKR_OK) {
    return rv;
  }
  ObjectNode* base = nullptr;
  if (CII_SearchObjectList(&base, hBaseKey, token.sessionObjects, token.tokenObjects) != CKR_OK) {
    HLOG_ERROR("------>CII_SearchObjectList", CKR_KEY_HANDLE_INVALID);
    return CKR_KEY_HANDLE_INVALID;
  }
  if (const CK_RV rv = checkKeyUsage(base->attributes, CKA_DERIVE); rv != CKR_OK) return rv;
  ATTRIBUTE_LIST templ;
  if (const CK_RV rv = toStoredForm(pTemplate, ulAttributeCount, &templ); rv != CKR_OK) return rv;
  std::vector<ObjectNode> nodes;
  std::function<void()> commit;
  CK_RV rv = CKR_OK;
  // Each supported mechanism only builds nodes. Nothing is filed or handed back until every step
  // has succeeded.
  switch (pMechanism->mechanism) {
    case CKM_SSL3_MASTER_KEY_DERIVE:
      rv = masterKeyDerive(token, hSession, *pMechanism, templ, *base, &nodes);
      break;
    case CKM_SSL3_KEY_AND_MAC_DERIVE:
      rv = keyAndMacDerive(token, hSession, *pMechanism, templ, *base, &nodes, &commit);
      break;
    default:
      // Among them the elliptic-curve derivations, which have no agreement
      // bound to them here.
      HLOG_ERROR("--------->CKR_MECHANISM_INVALID", CKR_MECHANISM_INVALID);
      rv = CKR_MECHANISM_INVALID;
      break;
  }
  if (rv != CKR_OK) {
    HLOG_ERROR("------>CII_DriveKeyFromBaseKey", rv);
    return rv;
  }
  // Session keys need no read-write session; token keys do.
  if (rv = mayMakeObjects(ref, nodes); rv != CKR_OK) return rv;
  // Read before nodes is moved out. On success nodes is never empty: the master derive gives the
  // master key's handle and key-and-MAC gives the client MAC secret's.
  const CK_OBJECT_HANDLE first = nodes.front().handle;
  if (rv = fileNewObjects(token, std::move(nodes)); rv != CKR_OK) return rv;
  // The caller's key-material struct is written only after filing succeeded, so a failure leaves
  // it as the caller passed it.
  if (commit) commit();
  *phKey = first;
  return CKR_OK;
}

}  // namespace halvex
