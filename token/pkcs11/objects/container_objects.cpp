// The rebuild of a USB token's container objects: the snapshot of its
// containers, the handles kept for unchanged containers, and the attribute
// lists of the rebuilt keys and certificates.
#include "container_objects.h"

#include "halvex_log.h"
#include "key_conversion.h"
#include "key_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace halvex {
namespace {

constexpr char kLogFile[] = "container";

// Appends without looking for an attribute of the same type already in the list, so a builder that
// adds a type twice leaves both entries.
void addBytes(ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> value) {
  list.push_back(Attribute{type, std::move(value)});
}
// One byte, 1 for true and 0 for false.
void addBool(ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type, bool value) {
  addBytes(list, type, {static_cast<uint8_t>(value ? 1 : 0)});
}
// Integer attributes keep the store's 4-byte little-endian form.
void addNumber(ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type, uint32_t value) {
  // For example CKO_PUBLIC_KEY (2) becomes {2, 0, 0, 0}; keyListed relies on this layout when it
  // reads a class back from byte 0.
  addBytes(list, type,
           {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}
// The name's bytes without a terminating zero, the same form keyListed builds to compare
// VORN_SELF_NAME.
void addName(ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type, const std::string& name) {
  addBytes(list, type, std::vector<uint8_t>(name.begin(), name.end()));
}

// For example {0, 0, 1, 0, 1} gives {1, 0, 1}; an all-zero or empty input gives an empty vector.
std::vector<uint8_t> withoutLeadingZeros(const uint8_t* bytes, size_t size) {
  size_t start = 0;
  while (start < size && bytes[start] == 0) ++start;
  return std::vector<uint8_t>(bytes + start, bytes + size);
}

// The key bytes the snapshot compares: the RSA Modulus field, or the SM2
// XCoordinate and YCoordinate fields.
std::vector<uint8_t> snapshotKey(uint32_t type, const std::vector<uint8_t>& blob) {
  // Type 1 is read as an RSA blob and any other type as an ECC blob. A blob shorter than the
  // struct leaves the rest zeroed, and a longer one is cut off.
  if (type == 1) {
    RSAPUBLICKEYBLOB rsa{};
    std::memcpy(&rsa, blob.data(), std::min(blob.size(), sizeof rsa));
    // The whole fixed-size field, leading zeros included, so two snapshots compare equal only when
    // every byte matches.
    return std::vector<uint8_t>(rsa.Modulus, rsa.Modulus + sizeof rsa.Modulus);
  }
  ECCPUBLICKEYBLOB ecc{};
  std::memcpy(&ecc, blob.data(), std::min(blob.size(), sizeof ecc));
  std::vector<uint8_t> key(ecc.XCoordinate, ecc.XCoordinate + sizeof ecc.XCoordinate);
  key.insert(key.end(), ecc.YCoordinate, ecc.YCoordinate + sizeof ecc.YCoordinate);
  return key;
}

// The key values appended after the fixed attributes: the RSA modulus and
// exponent on both keys; the SM2 parameters on both, its point on the
// public key.
void addKeyValues(uint32_t type, const std::vector<uint8_t>& blob, bool publicKey,
                  ATTRIBUTE_LIST& list) {
  // RSA values are stored with leading zero bytes stripped; keyListed strips the modulus the same
  // way before it compares with CKA_MODULUS.
  if (type == 1) {
    RSAPUBLICKEYBLOB rsa{};
    std::memcpy(&rsa, blob.data(), std::min(blob.size(), sizeof rsa));
    addBytes(list, CKA_MODULUS, withoutLeadingZeros(rsa.Modulus, sizeof rsa.Modulus));
    addBytes(list, CKA_PUBLIC_EXPONENT,
             withoutLeadingZeros(rsa.PublicExponent, sizeof rsa.PublicExponent));
    return;
  }
  // Both keys name the curve: clients look for it on the private key too.
  addBytes(list, CKA_EC_PARAMS, std::vector<uint8_t>(kSm2CurveOid.begin(), kSm2CurveOid.end()));
  // The private key gets the curve parameters but no point, so keyListed cannot match SM2 private
  // keys by key value.
  if (!publicKey) return;
  ECCPUBLICKEYBLOB ecc{};
  std::memcpy(&ecc, blob.data(), std::min(blob.size(), sizeof ecc));
  // Takes the 32 bytes at offset 32 of each coordinate field.
  addBytes(list, CKA_EC_POINT,
           sm2PointAttribute(std::span<const uint8_t, 32>(ecc.XCoordinate + 32, 32),
                             std::span<const uint8_t, 32>(ecc.YCoordinate + 32, 32)));
}

// The attributes both keys of a container start with.
ATTRIBUTE_LIST keyAttributes(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType, const std::string& name) {
  // The container name goes into both VORN_SELF_NAME and CKA_LABEL; keyListed matches on
  // VORN_SELF_NAME.
  ATTRIBUTE_LIST a;
  addNumber(a, CKA_CLASS, static_cast<uint32_t>(cls));
  addNumber(a, CKA_KEY_TYPE, static_cast<uint32_t>(keyType));
  addBool(a, CKA_LOCAL, true);
  addName(a, VORN_SELF_NAME, name);
  addName(a, CKA_LABEL, name);
  return a;
}

ATTRIBUTE_LIST privateKeyAttributes(uint32_t usage, CK_KEY_TYPE keyType, const std::string& name) {
  // A signature pair signs and sign-recovers, while any other usage decrypts instead. Unwrap is
  // set either way.
  const bool signature = usage == kUsageSignature;
  ATTRIBUTE_LIST a = keyAttributes(CKO_PRIVATE_KEY, keyType, name);
  addBool(a, CKA_SIGN, signature);
  addBool(a, CKA_TOKEN, true);
  addBool(a, CKA_PRIVATE, true);
  setCardKeyFacts(a);
  addBool(a, CKA_TRUSTED, true);
  addBool(a, CKA_DECRYPT, !signature);
  addBool(a, CKA_UNWRAP, true);
  addBool(a, CKA_SIGN_RECOVER, signature);
  addBool(a, CKA_DERIVE, false);
  addBool(a, CKA_MODIFIABLE, false);
  return a;
}

ATTRIBUTE_LIST publicKeyAttributes(uint32_t usage, CK_KEY_TYPE keyType, const std::string& name) {
  // Both branches set TOKEN true, PRIVATE false and WRAP true. They differ only in ENCRYPT, which
  // is true for exchange keys, and in VERIFY_RECOVER, which is true for signature keys.
  ATTRIBUTE_LIST a = keyAttributes(CKO_PUBLIC_KEY, keyType, name);
  addBool(a, CKA_TRUSTED, true);
  if (usage == kUsageSignature) {
    addBool(a, CKA_TOKEN, true);
    addBool(a, CKA_PRIVATE, false);
    addBool(a, CKA_ENCRYPT, false);
    addBool(a, CKA_WRAP, true);
    addBool(a, CKA_VERIFY_RECOVER, true);
  } else {
    addBool(a, CKA_ENCRYPT, true);
    addBool(a, CKA_WRAP, true);
    addBool(a, CKA_TOKEN, true);
    addBool(a, CKA_PRIVATE, false);
    addBool(a, CKA_VERIFY_RECOVER, false);
  }
  addBool(a, CKA_VERIFY, usage == kUsageSignature);
  addBool(a, CKA_DERIVE, false);
  addBool(a, CKA_MODIFIABLE, false);
  return a;
}

ATTRIBUTE_LIST certificateAttributes(uint32_t usage, const std::vector<uint8_t>& certificate,
                                     const std::string& name) {
  // CKA_VALUE holds the certificate bytes as read from the container. The class and certificate
  // type use the 4-byte integer form.
  ATTRIBUTE_LIST a;
  addNumber(a, CKA_CLASS, CKO_CERTIFICATE);
  addBytes(a, CKA_VALUE, certificate);
  addBool(a, CKA_SIGN, usage == kUsageSignature);
  addBool(a, CKA_TOKEN, true);
  addNumber(a, CKA_CERTIFICATE_TYPE, CKC_X_509);
  addName(a, VORN_SELF_NAME, name);
  addName(a, CKA_LABEL, name);
  return a;
}

// Rebuilt container objects count too, since they sit in sessionObjects.
bool handleInUse(const TOKEN_STRUCT& token, CK_OBJECT_HANDLE handle) {
  return token.sessionObjects.contains(handle) || token.tokenObjects.contains(handle);
}

// The former handle when there is one and no object holds it now, else a
// new one with the slot id as base.
CK_OBJECT_HANDLE handleFor(TOKEN_STRUCT& token, uint32_t slotId, CK_OBJECT_HANDLE former) {
  // A handle counts as held only once its node has been spliced into sessionObjects. Handles
  // chosen earlier in the same buildPair call are therefore invisible here, and buildPair checks
  // them itself.
  CK_OBJECT_HANDLE handle = former;
  if (handle == 0 || handleInUse(token, handle)) {
    handle = CII_NewObjectHandle(token.objectCounter, slotId, token.sessionObjects,
                                 token.tokenObjects);
  }
  if (CII_LogWrites(kLogDebug)) {
    char text[64];
    std::snprintf(text, sizeof text, "======>object handle: %lu", handle);
    HLOG_DEBUG(text, 0);
  }
  return handle;
}

ObjectNode makeNode(CK_OBJECT_HANDLE handle, ATTRIBUTE_LIST attributes) {
  ObjectNode node;
  node.handle = handle;
  node.creatingSession = 0;
  // The flags are read before the list is moved into the node and are reduced to 0 or 1.
  // CII_FreeContainerObjects and keyListed tell rebuilt objects apart by tokenFlag == 1.
  node.privateFlag = CII_GetPrivateFlag(attributes) != 0 ? 1 : 0;
  node.tokenFlag = CII_GetTokenFlag(attributes) != 0 ? 1 : 0;
  node.attributes = std::move(attributes);
  return node;
}

// Whether a key object of this container pair (of class `cls`) is already
// there: a key pair made by C_GenerateKeyPair keeps its objects, named after
// the container, and is not to be listed a second time. RSA keys match by
// modulus, SM2 public keys by the X coordinate inside the point, SM2 private
// keys by their use (signing or not).
bool keyListed(const TOKEN_STRUCT& token, const std::string& name, uint32_t usage, uint32_t type,
               const std::vector<uint8_t>& blob, CK_OBJECT_CLASS cls) {
  // RSA compares the stripped modulus. SM2 takes the last 32 bytes of the X field and searches for
  // them inside CKA_EC_POINT.
  std::vector<uint8_t> key;
  if (type == 1) {
    RSAPUBLICKEYBLOB rsa{};
    std::memcpy(&rsa, blob.data(), std::min(blob.size(), sizeof rsa));
    key = withoutLeadingZeros(rsa.Modulus, sizeof rsa.Modulus);
  } else {
    ECCPUBLICKEYBLOB ecc{};
    std::memcpy(&ecc, blob.data(), std::min(blob.size(), sizeof ecc));
    key.assign(ecc.XCoordinate + sizeof ecc.XCoordinate - 32, ecc.XCoordinate + sizeof ecc.XCoordinate);
  }
  const std::vector<uint8_t> selfName(name.begin(), name.end());
  const auto matches = [&](const ObjectNode& n) {
    const Attribute* self = CII_SearchAttributeList(VORN_SELF_NAME, n.attributes);
    const Attribute* c = CII_SearchAttributeList(CKA_CLASS, n.attributes);
    // The class must be 4 bytes with its low byte equal to cls; for example, a private key needs
    // {3, 0, 0, 0}.
    if (self == nullptr || self->value != selfName || c == nullptr || c->value.size() != 4 ||
        c->value[0] != cls) {
      return false;
    }
    if (type == 1) {
      const Attribute* modulus = CII_SearchAttributeList(CKA_MODULUS, n.attributes);
      return modulus != nullptr && modulus->value == key;
    }
    // An SM2 private key has no point, so only its CKA_SIGN flag is compared. A missing or empty
    // flag counts as not signing and matches an exchange pair.
    if (cls == CKO_PRIVATE_KEY) {
      const Attribute* sign = CII_SearchAttributeList(CKA_SIGN, n.attributes);
      const bool signs = sign != nullptr && !sign->value.empty() && sign->value[0] != 0;
      return signs == (usage == kUsageSignature);
    }
    const Attribute* point = CII_SearchAttributeList(CKA_EC_POINT, n.attributes);
    return point != nullptr &&
           std::search(point->value.begin(), point->value.end(), key.begin(), key.end()) !=
               point->value.end();
  };
  // Objects rebuilt from containers sit among the session objects with
  // TokenFlag 1; they are not what is looked for.
  return std::any_of(token.tokenObjects.begin(), token.tokenObjects.end(), matches) ||
         std::any_of(token.sessionObjects.begin(), token.sessionObjects.end(),
                     [&](const ObjectNode& n) { return n.tokenFlag == 0 && matches(n); });
}

// Builds the objects of one pair of entry k (1-based) of the current
// snapshot and appends them: private key, public key (each unless it is
// listed already), certificate.
void buildPair(TOKEN_STRUCT& token, uint32_t slotId, size_t k, uint32_t usage, uint32_t type,
               const PairRead& read) {
  // Both are 1-based indices into previousContainers, and 0 means no unchanged match was found.
  size_t keyEntry = 0, certEntry = 0;
  CII_SearchContainerName(token, k, usage, &keyEntry, &certEntry);
  const auto& previous = token.previousContainers.entries;
  SnapshotEntry& entry = token.currentContainers.entries[k - 1];
  SnapshotPair& pair = entry.pairs[usage];
  // The former handles are reused only when a container of the same name held the same key in the
  // previous snapshot.
  const SnapshotPair* formerKey = keyEntry != 0 ? &previous[keyEntry - 1].pairs[usage] : nullptr;
  pair.privateHandle = handleFor(token, slotId, formerKey ? formerKey->privateHandle : 0);
  // The private key's handle is taken first; the public key's must differ.
  CK_OBJECT_HANDLE publicHandle = formerKey ? formerKey->publicHandle : 0;
  // Example: the former private handle is taken by another object, so a new one is chosen, and it
  // equals the former public handle. handleInUse cannot see the unspliced private key, so the
  // former public handle is dropped here.
  if (publicHandle == pair.privateHandle) publicHandle = 0;
  pair.publicHandle = handleFor(token, slotId, publicHandle);
  // A freshly chosen handle is checked again against the private key's, since neither is in the
  // lists yet.
  if (pair.publicHandle == pair.privateHandle) pair.publicHandle = handleFor(token, slotId, 0);
  const CK_KEY_TYPE keyType = type == 1 ? CKK_RSA : CKK_EC;
  ObjectNode privateKey = makeNode(pair.privateHandle, privateKeyAttributes(usage, keyType, entry.name));
  ObjectNode publicKey = makeNode(pair.publicHandle, publicKeyAttributes(usage, keyType, entry.name));
  addKeyValues(type, read.publicKeyBlob, false, privateKey.attributes);
  addKeyValues(type, read.publicKeyBlob, true, publicKey.attributes);
  // The new nodes are collected and spliced only at the end. Until then keyListed does not see
  // this pair's own nodes, and handleInUse does not see their handles.
  OBJECT_LIST built;
  // The handles stay recorded in the snapshot pair even when the node is skipped as already
  // listed.
  if (!keyListed(token, entry.name, usage, type, read.publicKeyBlob, CKO_PRIVATE_KEY)) {
    built.push_back(std::move(privateKey));
  }
  if (!keyListed(token, entry.name, usage, type, read.publicKeyBlob, CKO_PUBLIC_KEY)) {
    built.push_back(std::move(publicKey));
  }
  // Certificates get no keyListed check and are built whenever one was read.
  if (read.certRead) {
    CK_OBJECT_HANDLE former = certEntry != 0 ? previous[certEntry - 1].pairs[usage].certificateHandle : 0;
    // The former certificate handle is dropped if it collides with this pair's key handles, which
    // are not yet spliced.
    if (former == pair.privateHandle || former == pair.publicHandle) former = 0;
    pair.certificateHandle = handleFor(token, slotId, former);
    built.push_back(makeNode(pair.certificateHandle,
                             certificateAttributes(usage, read.certificate, entry.name)));
  }
  // Moves the nodes without copying and leaves built empty.
  token.sessionObjects.splice(token.sessionObjects.end(), built);
}

}  // namespace

// Example: the bytes "a\0bc\0\0" give {"a", "bc"}. The third scan starts on a zero byte, so end
// equals start and parsing stops.
std::vector<std::string> CII_ContainerNames(std::span<const uint8_t> list) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < list.size()) {
    const auto* start = list.data() + at;
    const auto* end = static_cast<const uint8_t*>(std::memchr(start, 0, list.size() - at));
    // A name with no zero after it is dropped, as is everything after the first empty name.
    if (end == nullptr || end == start) break;  // unterminated, or the empty name that ends it
    const size_t length = static_cast<size_t>(end - start);
    // An over-long name is skipped with a warning, but parsing continues past it.
    if (length > kMaxContainerName) {
      HLOG_WARN("--------->container name too long", length);
    } else {
      names.emplace_back(reinterpret_cast<const char*>(start), length);
    }
    at += length + 1;
  }
  return names;
}

void CII_SearchContainerName(const TOKEN_STRUCT& token, size_t k, uint32_t usage,
                             size_t* keyEntry, size_t* certEntry) {
  *keyEntry = 0;
  *certEntry = 0;
  // k is 1-based; at() throws std::out_of_range when no entry k exists.
  const SnapshotEntry& current = token.currentContainers.entries.at(k - 1);
  const SnapshotPair& now = current.pairs[usage];
  const auto& previous = token.previousContainers.entries;
  // All previous entries with the same name are checked, and a later match overwrites an earlier
  // one. Key and certificate matches are tracked separately and may come from different entries.
  for (size_t i = 0; i < previous.size(); ++i) {
    if (previous[i].name != current.name) continue;
    const SnapshotPair& before = previous[i].pairs[usage];
    if (before.keyPresent && now.keyPresent && before.key == now.key) *keyEntry = i + 1;
    if (before.certPresent && now.certPresent && before.certificate == now.certificate) {
      *certEntry = i + 1;
    }
  }
}

void CII_FreeContainerObjects(TOKEN_STRUCT& token) {
  // Removes only session objects with tokenFlag 1, the rebuilt container objects; tokenObjects are
  // untouched.
  token.sessionObjects.remove_if([](const ObjectNode& n) { return n.tokenFlag == 1; });
}

// Former handles can be reused only if the earlier rebuilt objects were removed first, for example
// by CII_FreeContainerObjects, because handleFor rejects any handle still held.
CK_RV CII_RestoreRSAKeyPairsObjects(TOKEN_STRUCT& token, uint32_t slotId) {
  HLOG_DEBUG("=========>CII_RestoreRSAKeyPairsObjects", 0);
  try {
    const ContainerApplication app(token.device);
    // A blank token (never initialised) has no containers.
    if (app.result() == SAR_APPLICATION_NOT_EXISTS) {
      HLOG_WARN("--------->SKF_OpenApplication", app.result());
      return CKR_OK;
    }
    if (app.result() != SAR_OK) {
      HLOG_ERROR("--------->SKF_OpenApplication", app.result());
      return CKR_GENERAL_ERROR;
    }
    std::vector<uint8_t> list;
    if (const uint32_t rc = app.listContainers(&list); rc != SAR_OK) {
      HLOG_ERROR("--------->SKF_EnumContainer", rc);
      return CKR_GENERAL_ERROR;
    }
    HLOG_DATA(kLogDebug, "======>SKF_EnumContainer", 0, list.data(), list.size());
    const std::vector<std::string> names = CII_ContainerNames(list);
    // An empty list also leaves both snapshots unchanged.
    if (names.empty()) {
      HLOG_WARN("--------->container not found", list.size());
      return CKR_OK;
    }
    // The old snapshot is kept so CII_SearchContainerName can match unchanged containers and
    // buildPair can reuse their handles.
    token.previousContainers = token.currentContainers;
    token.currentContainers.entries.clear();
    for (const std::string& name : names) {
      // k is the 1-based index of the entry pushed next.
      const size_t k = token.currentContainers.entries.size() + 1;
      HLOG_DEBUG("======>open Container", k);
      // The entry is pushed before reading, so buildPair and CII_SearchContainerName can find it
      // by k. No later push happens before the next container, so the reference stays valid.
      token.currentContainers.entries.push_back(SnapshotEntry{});
      SnapshotEntry& entry = token.currentContainers.entries.back();
      entry.name = name;
      ContainerRead read;
      const char* failedStep = nullptr;
      // A failed read returns at once. The entries and objects built so far stay in place.
      if (const uint32_t rc = app.readContainer(name, &read, &failedStep); rc != SAR_OK) {
        HLOG_ERROR(failedStep, rc);
        return CKR_GENERAL_ERROR;
      }
      entry.type = read.type;
      // The type is recorded even for an unsupported container, whose entry keeps empty pairs.
      if (read.type != 1 && read.type != 2) {
        HLOG_WARN("--------->ulConType", read.type);
        continue;
      }
      // The snapshot pair is filled before buildPair runs, because CII_SearchContainerName
      // compares against it.
      for (const uint32_t usage : {kUsageSignature, kUsageExchange}) {
        const PairRead& pair = read.pairs[usage];
        SnapshotPair& recorded = entry.pairs[usage];
        recorded.keyPresent = pair.keyRead;
        if (pair.keyRead) recorded.key = snapshotKey(read.type, pair.publicKeyBlob);
        recorded.certPresent = pair.certRead;
        if (pair.certRead) recorded.certificate = pair.certificate;
      }
      for (const uint32_t usage : {kUsageSignature, kUsageExchange}) {
        if (read.pairs[usage].keyRead) buildPair(token, slotId, k, usage, read.type, read.pairs[usage]);
      }
    }
  } catch (const std::bad_alloc&) {
    HLOG_ERROR("------>CKR_HOST_MEMORY", CKR_HOST_MEMORY);
    // Only std::bad_alloc is caught here, and other exceptions propagate to the caller.
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

}  // namespace halvex
