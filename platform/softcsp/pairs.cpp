/*
 * Keeps a container's RSA key pairs and their certificates. In a verification context the pairs
 * live in the context's memoryPairs; otherwise the whole stored container is loaded, changed and
 * saved. FindPair, StorePair and StoreCertificate each hold the context mutex, and the two writers
 * also hold ContainerLock across the load and save, so concurrent changes are not lost. AddPairKey
 * then wraps a found or stored pair in a new key handle that shares its EVP_PKEY.
 */
#include "pairs.h"

#include "container_store.h"

#include <algorithm>

namespace velk::softcsp {
namespace {

std::shared_ptr<EVP_PKEY> Shared(PkeyPtr key) {
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

}  // namespace

// Takes either a key spec or its RSA algorithm id. Any other value gives 0, which callers read as
// not a key pair.
DWORD SpecOf(ALG_ID algorithmOrSpec) {
  switch (algorithmOrSpec) {
    case AT_KEYEXCHANGE:
    case CALG_RSA_KEYX: return AT_KEYEXCHANGE;
    case AT_SIGNATURE:
    case CALG_RSA_SIGN: return AT_SIGNATURE;
    default: return 0;
  }
}

ALG_ID AlgorithmOfSpec(DWORD spec) {
  // Any spec other than AT_SIGNATURE maps to the key exchange algorithm.
  return spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
}

std::uint32_t FindPair(Context& context, DWORD spec, HeldPair& out) {
  std::lock_guard lock(context.mutex);
  if (context.verify) {
    const auto it = context.memoryPairs.find(spec);
    if (it == context.memoryPairs.end()) return NTE_NO_KEY;
    // The copy shares the in-memory EVP_PKEY rather than parsing a new one.
    out = it->second;
    return 0;
  }
  StoredContainer stored;
  if (const std::uint32_t error = LoadContainer(context.container, stored)) return error;
  // The first stored pair of the spec wins. Its private blob is parsed into a new EVP_PKEY on each
  // call.
  for (const StoredPair& pair : stored.pairs) {
    if (pair.spec != spec) continue;
    ALG_ID algorithm = 0;
    PkeyPtr key = capi::KeyFromPrivateKeyBlob(pair.blob, &algorithm);
    // A stored blob that does not parse marks the container entry as bad instead of reporting no
    // key.
    if (!key) return NTE_KEYSET_ENTRY_BAD;
    out.spec = spec;
    out.algorithm = AlgorithmOfSpec(spec);
    out.exportable = pair.exportable;
    out.key = Shared(std::move(key));
    out.certificate = pair.certificate;
    return 0;
  }
  return NTE_NO_KEY;
}

std::uint32_t StorePair(Context& context, const HeldPair& pair) {
  std::lock_guard lock(context.mutex);
  if (context.verify) {
    context.memoryPairs[pair.spec] = pair;
    // A new pair drops any certificate, which belonged to the key it replaces.
    context.memoryPairs[pair.spec].certificate.clear();
    return 0;
  }
  // The blob is built before the folder lock is taken, so the lock covers only the load and save.
  std::optional<SecretBytes> blob = capi::PrivateKeyBlobFromKey(pair.key.get(), pair.algorithm);
  if (!blob) return NTE_FAIL;
  const ContainerLock folderLock;
  if (!folderLock.held()) return NTE_FAIL;
  StoredContainer stored;
  if (const std::uint32_t error = LoadContainer(context.container, stored)) return error;
  // The new entry replaces any pair of the same spec and, having no certificate set, drops the old
  // certificate too.
  std::erase_if(stored.pairs, [&](const StoredPair& p) { return p.spec == pair.spec; });
  StoredPair entry;
  entry.spec = pair.spec;
  entry.exportable = pair.exportable;
  entry.blob = std::move(*blob);
  stored.pairs.push_back(std::move(entry));
  return SaveContainer(stored);
}

std::uint32_t StoreCertificate(Context& context, DWORD spec, std::span<const std::uint8_t> der) {
  std::lock_guard lock(context.mutex);
  if (context.verify) {
    const auto it = context.memoryPairs.find(spec);
    // A certificate can only be attached to a pair that already exists for the spec.
    if (it == context.memoryPairs.end()) return NTE_NO_KEY;
    it->second.certificate.assign(der.begin(), der.end());
    return 0;
  }
  const ContainerLock folderLock;
  if (!folderLock.held()) return NTE_FAIL;
  StoredContainer stored;
  if (const std::uint32_t error = LoadContainer(context.container, stored)) return error;
  const auto it = std::find_if(stored.pairs.begin(), stored.pairs.end(),
                               [spec](const StoredPair& p) { return p.spec == spec; });
  if (it == stored.pairs.end()) return NTE_NO_KEY;
  it->certificate.assign(der.begin(), der.end());
  return SaveContainer(stored);
}

HCRYPTKEY AddPairKey(HCRYPTPROV owner, const HeldPair& pair) {
  // Each call makes a new handle, owned by the given context, that shares the pair's EVP_PKEY.
  auto key = std::make_shared<Key>();
  key->owner = owner;
  key->kind = KeyKind::Pair;
  key->algorithm = pair.algorithm;
  key->spec = pair.spec;
  key->exportable = pair.exportable;
  key->rsa = pair.key;
  return Keys().Add(std::move(key));
}

}  // namespace velk::softcsp
