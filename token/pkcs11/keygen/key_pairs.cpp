// C_GenerateKeyPair: RSA and SM2 key pairs in a token container (token
// keys of a USB token), made by the token for the host (its session keys),
// or in software (RSA on the software token).
#include "key_generation.h"

#include "device_layer.h"
#include "halvex_log.h"
#include "key_conversion.h"
#include "key_rules.h"
#include "object_functions.h"

#include <openssl/crypto.h>

#include <cstring>

namespace halvex {
namespace {

constexpr char kLogFile[] = "keygen";
// The algorithm id that CII_Kiv_GenECCKey receives for an SM2 pair that is not a signing pair. A
// signing pair passes kSm2SignAlgId instead.
constexpr uint32_t kSm2ExchangeAlgId = 0x20400;

// The token's answer as a CK_RV: a login the container needs, else a
// device failure.
CK_RV containerFailure(const char* line, uint32_t rc) {
  HLOG_ERROR(line, rc);
  // Only SAR_USER_NOT_LOGGED_IN keeps a distinct meaning, so the caller can tell a missing login
  // from other failures. Every other token code becomes CKR_DEVICE_ERROR.
  return rc == SAR_USER_NOT_LOGGED_IN ? CKR_USER_NOT_LOGGED_IN : CKR_DEVICE_ERROR;
}

// True only when the attribute is present, has a non-null value of at least one byte, and that
// first byte is 1. An absent attribute, an empty one and CK_FALSE all read as false.
bool templateTrue(const CK_ATTRIBUTE* t, CK_ULONG n, CK_ATTRIBUTE_TYPE type) {
  const CK_ATTRIBUTE* a = CII_GetAttrbyTemplate(n, type, t);
  return a != nullptr && a->pValue != nullptr && a->ulValueLen > 0 &&
         static_cast<const uint8_t*>(a->pValue)[0] == 1;
}

// The RSA size and exponent of the public template: bits the token's
// mechanism table gives its key-pair generation, an odd exponent above 1
// that fits an unsigned long.
CK_RV rsaParameters(const MECHANISM_LIST& mechanisms, const ATTRIBUTE_LIST& pub, uint32_t* bits,
                    unsigned long* exponent) {
  CK_ULONG modulusBits = 0;
  // The stored form keeps a CK_ULONG as exactly four bytes (see storedUlong). A missing or
  // differently sized CKA_MODULUS_BITS therefore reads as incomplete.
  if (!storedUlong(pub, CKA_MODULUS_BITS, &modulusBits)) {
    HLOG_ERROR("------>CII_GetAttrbyTemplate CKA_MODULUS_BITS", CKR_TEMPLATE_INCOMPLETE);
    return CKR_TEMPLATE_INCOMPLETE;
  }
  HLOG_DEBUG("------>ModulusBits", static_cast<uint32_t>(modulusBits));
  if (!keySizeListed(mechanisms, CKM_RSA_PKCS_KEY_PAIR_GEN, modulusBits)) {
    HLOG_ERROR("------>ModulusBits range", CKR_KEY_SIZE_RANGE);
    return CKR_KEY_SIZE_RANGE;
  }
  // The exponent is read from the converted template, not from the caller's raw array.
  const Attribute* e = CII_SearchAttributeList(CKA_PUBLIC_EXPONENT, pub);
  if (e == nullptr) {
    HLOG_WARN("------>CII_GetAttrbyTemplate CKA_PUBLIC_EXPONENT", CKR_TEMPLATE_INCOMPLETE);
    return CKR_TEMPLATE_INCOMPLETE;
  }
  unsigned long value = 0;
  size_t significant = 0;
  // The bytes are big-endian, and leading zeros are skipped without counting toward the length.
  // For example, {00,01,00,01} gives 65537 with three significant bytes. More significant bytes
  // than an unsigned long holds would overflow the shift, so that case is refused.
  for (uint8_t b : e->value) {
    if (significant == 0 && b == 0) continue;
    if (++significant > sizeof(unsigned long)) {
      HLOG_ERROR("------>publicExponent too long", CKR_ATTRIBUTE_VALUE_INVALID);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    value = (value << 8) | b;
  }
  // An empty or all-zero exponent leaves value at 0, so it fails here, as does 1. Even values fail
  // too: 3 and 65537 pass, while 2 and 4 are refused.
  if (value < 3 || (value & 1) == 0) {
    HLOG_ERROR("------>publicExponent", CKR_ATTRIBUTE_VALUE_INVALID);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  HLOG_DEBUG("------>publicExponent", static_cast<uint32_t>(value));
  *bits = static_cast<uint32_t>(modulusBits);
  *exponent = value;
  return CKR_OK;
}

// Holds both RSA and SM2 records, and rsa says which pair is filled. privateTokenId stays 0 for a
// pair made by generateForHost.
struct GeneratedPair {
  bool rsa = true;
  RsaPublicKey rsaPublic;
  RsaPrivateKey rsaPrivate;
  Sm2PublicKey sm2Public;
  Sm2PrivateKey sm2Private;
  uint32_t privateTokenId = 0;  // a container key: the private values stay on the card
};

// Opens the named container on the device and has it generate a signing or exchange pair. Only the
// public parts come back to the host.
CK_RV generateInContainer(TOKEN_STRUCT& token, const std::string& name, bool sign, uint32_t bits,
                          GeneratedPair* pair) {
  ContainerHandle container;
  if (const uint32_t rc = CII_Kiv_OpenContainer(token.device, name, &container); rc != SAR_OK) {
    return containerFailure("------>CII_Kiv_OpenContainer", rc);
  }
  uint32_t rc = SAR_OK;
  if (pair->rsa) {
    rc = CII_Kiv_GenRSAKey(container.get(), bits, sign ? 1 : 0, &pair->rsaPublic);
    if (rc == SAR_OK) {
      // The private record gets just the modulus, exponent and size, so a private object can be
      // built from it. Its private fields stay zero.
      pair->rsaPrivate.bits = pair->rsaPublic.bits;
      pair->rsaPrivate.modulus = pair->rsaPublic.modulus;
      pair->rsaPrivate.publicExponent = pair->rsaPublic.publicExponent;
    }
  } else {
    rc = CII_Kiv_GenECCKey(container.get(), sign ? kSm2SignAlgId : kSm2ExchangeAlgId, sign ? 1 : 0,
                           &pair->sm2Public);
    // As with RSA, only the size is copied into the private record; d stays zero.
    if (rc == SAR_OK) pair->sm2Private.bits = pair->sm2Public.bits;
  }
  // The container is closed before the result is checked, so it is closed on success and on
  // failure alike.
  container.close();
  // The container's keys changed: the sessions read them again.
  for (SessionNode& s : token.sessions) s.context.containers.forget(name);
  // The forget loop has already run, so the sessions drop their cached view of the container even
  // when generation failed.
  if (rc != SAR_OK) return containerFailure("------>CII_Kiv_GenRSAKey", rc);
  // A non-zero id is passed to the private-key conversion and marks the private values as held on
  // the card.
  pair->privateTokenId = token.tokenId;
  return CKR_OK;
}

CK_RV generateForHost(TOKEN_STRUCT& token, uint32_t bits, std::span<const uint8_t> exponent,
                      GeneratedPair* pair) {
  // Any token that is not a USB token makes RSA pairs in software with the template's exponent
  // bytes. The device calls below take only the size.
  if (!isUsbToken(token)) {
    // checkMechanismUse normally stops SM2 before this point. This branch refuses it again rather
    // than produce an empty pair.
    if (!pair->rsa) {
      HLOG_ERROR("------>CII_Kiv_GenExtECCKey", CKR_DEVICE_ERROR);
      return CKR_DEVICE_ERROR;
    }
    if (SoftToken_GenRSAKeyPair(&pair->rsaPublic, bits, exponent, &pair->rsaPrivate) != CKR_OK) {
      HLOG_ERROR("------>CII_Kiv_GetRSAPubKey", CKR_DEVICE_ERROR);
      return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
  }
  if (pair->rsa) {
    if (CII_Kiv_GenExtRSAKey(token.device, bits, &pair->rsaPrivate) != SAR_OK) {
      HLOG_ERROR("------>CII_Kiv_GenExtRSAKey", CKR_DEVICE_ERROR);
      return CKR_DEVICE_ERROR;
    }
    // The device returned the whole private record, and the public record is copied out of it.
    pair->rsaPublic.bits = pair->rsaPrivate.bits;
    pair->rsaPublic.modulus = pair->rsaPrivate.modulus;
    pair->rsaPublic.publicExponent = pair->rsaPrivate.publicExponent;
    return CKR_OK;
  }
  if (CII_Kiv_GenExtECCKey(token.device, &pair->sm2Public, &pair->sm2Private) != SAR_OK) {
    HLOG_ERROR("------>CII_Kiv_GenExtECCKey", CKR_DEVICE_ERROR);
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

}  // namespace

// The label comes from the public template first, else from the private one. It is capped at
// kMaxContainerName bytes, and a null value with a non-zero length is refused.
CK_RV CIII_GetKeyName(const CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount,
                      const CK_ATTRIBUTE* priTemplate, CK_ULONG priCount, std::string* name,
                      bool* sign) {
  const CK_ATTRIBUTE* label = CII_GetAttrbyTemplate(pubCount, CKA_LABEL, pubTemplate);
  if (label == nullptr) label = CII_GetAttrbyTemplate(priCount, CKA_LABEL, priTemplate);
  if (label != nullptr) {
    if (label->ulValueLen > kMaxContainerName || (label->pValue == nullptr && label->ulValueLen)) {
      HLOG_ERROR("------>CKA_LABEL too long", CKR_ATTRIBUTE_VALUE_INVALID);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const char* text = static_cast<const char*>(label->pValue);
    // A null value with length 0 assigns an empty range, so the name stays empty and a random one
    // is drawn below.
    name->assign(text, text + label->ulValueLen);
    // The container name is a C string: it ends at the first NUL.
    name->resize(std::strlen(name->c_str()));
    HLOG_DEBUG("======>CII_GenRandomName find CKA_LABEL", 0);
  }
  // The name is empty when there is no label, when the label is empty, or when it starts with a
  // NUL. For example, "\0ab" truncates to "".
  if (name->empty()) {
    std::array<uint8_t, 32> random{};
    uint32_t length = 0;
    // Bounding length to 1..32 keeps the assign below inside the buffer.
    if (CIII_GenRandomName(random, &length) != CKR_OK || length == 0 || length > random.size()) {
      HLOG_ERROR("--------->CIII_GenRandomName", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
    name->assign(reinterpret_cast<const char*>(random.data()), length);
  }
  *sign = templateTrue(priTemplate, priCount, CKA_SIGN);
  return CKR_OK;
}

CK_RV CI_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                         CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  if (!isInitialized()) {
    HLOG_ERROR("--------->CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  GeneratedPair pair;
  // The mechanism is checked before the session lookup. An unknown mechanism therefore yields
  // CKR_MECHANISM_INVALID even with a bad session handle.
  if (pMechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
    pair.rsa = true;
  } else if (pMechanism->mechanism == CKM_EC_KEY_PAIR_GEN) {
    pair.rsa = false;
  } else {
    HLOG_ERROR("------>CKM_ECC_PKCS_KEY_PAIR_GEN", CKR_MECHANISM_INVALID);
    return CKR_MECHANISM_INVALID;
  }
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  // SM2 pairs are the card's: the software token makes RSA pairs only.
  if (const CK_RV rv = checkMechanismUse(token.mechanisms, pMechanism->mechanism,
                                         CKF_GENERATE_KEY_PAIR);
      rv != CKR_OK) {
    return rv;
  }
  ATTRIBUTE_LIST pubTemplate, priTemplate;
  // Later checks use these converted lists. templateTrue and CIII_GetKeyName, however, read the
  // caller's raw arrays.
  if (const CK_RV rv = toStoredForm(pPublicKeyTemplate, ulPublicKeyAttributeCount, &pubTemplate);
      rv != CKR_OK) {
    return rv;
  }
  if (const CK_RV rv = toStoredForm(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, &priTemplate);
      rv != CKR_OK) {
    return rv;
  }
  // The token makes SM2 keys only: a template that names another curve is
  // refused before anything is made.
  if (!pair.rsa) {
    for (const ATTRIBUTE_LIST* templ : {&pubTemplate, &priTemplate}) {
      const Attribute* params = CII_SearchAttributeList(CKA_EC_PARAMS, *templ);
      if (params != nullptr && !isSm2Params(params->value)) {
        HLOG_ERROR("------>CKA_EC_PARAMS names a curve other than SM2", CKR_CURVE_NOT_SUPPORTED);
        return CKR_CURVE_NOT_SUPPORTED;
      }
    }
  }
  // SM2 pairs are typed CKK_EC, the type checkNewKeyTemplate enforces for both templates.
  const CK_KEY_TYPE keyType = pair.rsa ? CKK_RSA : CKK_EC;
  if (const CK_RV rv = checkNewKeyTemplate(pubTemplate, CKO_PUBLIC_KEY, keyType); rv != CKR_OK) return rv;
  if (const CK_RV rv = checkNewKeyTemplate(priTemplate, CKO_PRIVATE_KEY, keyType); rv != CKR_OK) return rv;
  // Only the private template's CKA_TOKEN chooses where the pair is made. newObjectNode later
  // decides, from each object's own attributes, whether that object goes on the token.
  const bool tokenKey = templateTrue(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKA_TOKEN);
  std::string name;
  bool sign = false;
  if (tokenKey) {
    // Only token keys need the read-write user check and a name. For session keys, name stays
    // empty and sign stays false.
    if (const CK_RV rv = requireUserReadWrite(ref); rv != CKR_OK) return rv;
    if (const CK_RV rv = CIII_GetKeyName(pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                         pPrivateKeyTemplate, ulPrivateKeyAttributeCount, &name,
                                         &sign);
        rv != CKR_OK) {
      HLOG_ERROR("------>CIII_GetKeyName", rv);
      return rv;
    }
  }
  // 256 stands for SM2 and is passed along unchanged. For RSA, rsaParameters replaces it with the
  // template's size.
  uint32_t bits = 256;
  unsigned long exponent = 0;
  if (pair.rsa) {
    if (const CK_RV rv = rsaParameters(token.mechanisms, pubTemplate, &bits, &exponent); rv != CKR_OK) {
      return rv;
    }
  }
  // For SM2 this is normally absent, and an empty span is passed.
  const Attribute* exponentBytes = CII_SearchAttributeList(CKA_PUBLIC_EXPONENT, pubTemplate);
  // The container path is taken only for a token key on a USB token. A session key, even on a USB
  // token, is made by generateForHost, so its private values reach the host.
  const CK_RV generated =
      tokenKey && isUsbToken(token)
          ? generateInContainer(token, name, sign, bits, &pair)
          : generateForHost(token, bits,
                            exponentBytes ? std::span<const uint8_t>(exponentBytes->value)
                                          : std::span<const uint8_t>(),
                            &pair);
  if (generated != CKR_OK) return generated;

  ATTRIBUTE_LIST pubAttributes, priAttributes;
  CK_RV rv = pair.rsa ? CII_PubKeyToPubKeyObject(pair.rsaPublic, pubAttributes)
                      : CII_ECCPubKeyToPubKeyObject(pair.sm2Public, pubAttributes);
  if (rv != CKR_OK) {
    HLOG_ERROR("------>CII_PubKeyToPubKeyObject", rv);
    return rv;
  }
  // privateTokenId is 0 unless the pair was made in a container.
  rv = pair.rsa ? CII_PriKeyToPriKeyObject(pair.rsaPrivate, priAttributes, pair.privateTokenId)
                : CII_ECCPriKeyToPriKeyObject(pair.sm2Private, priAttributes, pair.privateTokenId);
  if (rv != CKR_OK) {
    HLOG_ERROR("------>CII_PriKeyToPriKeyObject", rv);
    return rv;
  }
  // A container pair's public object names its pair as the private one
  // does: an exchange pair's public key enciphers.
  if (tokenKey && isUsbToken(token) && !sign &&
      CII_SearchAttributeList(CKA_ENCRYPT, pubTemplate) == nullptr &&
      CII_SearchAttributeList(CKA_VERIFY, pubTemplate) == nullptr) {
    // Added only when the caller set neither CKA_ENCRYPT nor CKA_VERIFY. The merge below still
    // lets template values win over it.
    pubAttributes.push_back(Attribute{CKA_ENCRYPT, {CK_TRUE}});
  }
  if (tokenKey) {
    const std::vector<uint8_t> selfName(name.begin(), name.end());
    // Both objects carry the same name bytes, whether the name came from the label or was drawn at
    // random.
    pubAttributes.push_back(Attribute{VORN_SELF_NAME, selfName});
    priAttributes.push_back(Attribute{VORN_SELF_NAME, selfName});
  }
  // The templates win over the generated attributes of their types.
  const auto merge = [](const ATTRIBUTE_LIST& templ, ATTRIBUTE_LIST& object) {
    // A template attribute replaces the value of the same type, or else is appended. If a type
    // appears twice in a template, the later value ends up in the object.
    for (const Attribute& t : templ) {
      if (Attribute* a = CII_SearchAttributeList(t.type, object)) {
        a->value = t.value;
      } else {
        object.push_back(t);
      }
    }
  };
  // The curve and point of the new key are the token's own forms.
  if (!pair.rsa) {
    // These are removed from the templates before the merge, so the token's values are kept. The
    // SM2 check above has already refused any other curve.
    for (ATTRIBUTE_LIST* templ : {&pubTemplate, &priTemplate}) {
      std::erase_if(*templ, [](const Attribute& a) {
        return a.type == CKA_EC_PARAMS || a.type == CKA_EC_POINT;
      });
    }
  }
  merge(pubTemplate, pubAttributes);
  merge(priTemplate, priAttributes);
  // This runs after the merge, so it sees the final attribute lists.
  setGeneratedKeyFacts(pubAttributes, pMechanism->mechanism);
  setGeneratedKeyFacts(priAttributes, pMechanism->mechanism);
  // Card facts and container flags apply only to a private key held in a container.
  if (tokenKey && isUsbToken(token)) {
    setCardKeyFacts(priAttributes);
    addContainerKeyFlags(priAttributes, sign);
  }
  std::vector<ObjectNode> nodes;
  nodes.push_back(newObjectNode(token, hSession, std::move(pubAttributes)));
  HLOG_DEBUG("======>object handle", static_cast<uint32_t>(nodes.back().handle));
  nodes.push_back(newObjectNode(token, hSession, std::move(priAttributes)));
  HLOG_DEBUG("======>object handle", static_cast<uint32_t>(nodes.back().handle));
  // The handles are taken before nodes is moved into fileNewObjects. On a filing failure the
  // caller's output handles are left untouched.
  const CK_OBJECT_HANDLE pubHandle = nodes[0].handle;
  const CK_OBJECT_HANDLE priHandle = nodes[1].handle;
  if (rv = fileNewObjects(token, std::move(nodes)); rv != CKR_OK) return rv;
  *phPublicKey = pubHandle;
  *phPrivateKey = priHandle;
  return CKR_OK;
}

}  // namespace halvex
