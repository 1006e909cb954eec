/*
 * Reads and writes the certificates of four named system stores kept in the registry, one subkey
 * per thumbprint holding a binary Blob value. Open checks the name and location flags and builds a
 * SystemStore. Each walk that starts from a null prev rebuilds entries_ through ReadHive: the
 * store's own hive first and then, for a user store other than MY, the machine hive. Next and
 * NextIssuer hold lock_ while Position finds the start index and MakeContext turns an entry into a
 * context whose Origin records the store id, index, hive and thumbprint. Add writes to the store's
 * own hive, and DeleteStored works only from the Origin a context carries, so it needs no store
 * handle.
 */
#include "system_store.h"

#include "velk/registry.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace velk::cert {
namespace {

// The only names Open accepts; they are compared after the caller's name has been uppercased.
constexpr std::array<const char*, 4> kStoreNames = {"MY", "CA", "ROOT", "SPC"};

// Maps a registry status to this API's 32-bit error. Success gives 0 and access denied gives its
// own code. Any other status keeps its low 16 bits under 0x80070000, so a status of 0x12 becomes
// 0x80070012.
std::uint32_t fromRegistry(std::int32_t err) {
  if (err == VELK_ERROR_SUCCESS) return 0;
  if (err == VELK_ERROR_ACCESS_DENIED) return VELK_E_ACCESSDENIED;
  return 0x80070000u | (static_cast<std::uint32_t>(err) & 0xFFFFu);
}

// Hive::User selects the current-user root; every other value selects the local-machine root.
VELK_HKEY rootOf(Hive hive) { return hive == Hive::User ? VELK_HKEY_CURRENT_USER : VELK_HKEY_LOCAL_MACHINE; }

std::string certificatesPath(const std::string& store) {
  return "Software\\Microsoft\\SystemCertificates\\" + store + "\\Certificates";
}

// Closes a registry key on every path.
struct KeyCloser {
  void operator()(velk_hkey* key) const { velk_reg_close_key(key); }
};
using KeyPtr = std::unique_ptr<velk_hkey, KeyCloser>;

// On failure the returned pointer is empty and err keeps the registry status, so callers can still
// tell not-found apart from other failures.
KeyPtr openKey(VELK_HKEY root, const std::string& path, std::uint32_t access, std::int32_t& err) {
  VELK_HKEY key = nullptr;
  err = velk_reg_open_key(root, path.c_str(), access, &key);
  return KeyPtr(err == VELK_ERROR_SUCCESS ? key : nullptr);
}

// Uses the two-call pattern: the first query, with no buffer, gets the type and size, and the
// second fills a buffer of that size. The final resize keeps only the length the second call
// reports. A missing subkey, a non-binary type or any failed query gives nullopt, and ReadHive
// then skips the entry.
std::optional<std::vector<std::uint8_t>> readBlob(VELK_HKEY key, const char* subkey) {
  std::int32_t err = 0;
  KeyPtr cert = openKey(key, subkey, VELK_KEY_READ, err);
  if (!cert) return std::nullopt;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  if (velk_reg_query_value(cert.get(), "Blob", &type, nullptr, &size) != VELK_ERROR_SUCCESS ||
      type != VELK_REG_BINARY) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> blob(size);
  if (velk_reg_query_value(cert.get(), "Blob", &type, blob.data(), &size) != VELK_ERROR_SUCCESS) return std::nullopt;
  blob.resize(size);
  return blob;
}

}  // namespace

std::unique_ptr<SystemStore> SystemStore::Open(std::uint64_t id, const char* name, std::uint32_t flags,
                                               std::uint32_t& err) {
  // err is preset so that each early return below reports an invalid argument.
  err = VELK_E_INVALIDARG;
  if (name == nullptr) return nullptr;
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Only an exact match with one of the four names passes, so a name carrying path separators such
  // as "MY\\..\\CA" is refused.
  if (std::find_if(kStoreNames.begin(), kStoreNames.end(), [&](const char* n) { return upper == n; }) ==
      kStoreNames.end()) {
    return nullptr;
  }
  constexpr std::uint32_t kLocationMask = 0x00FF0000u;
  // Only the location bits are compared. A location of 0 keeps the user hive, and a value that is
  // neither of the two known locations (the tests pass 0x00050000) returns null.
  const std::uint32_t location = flags & kLocationMask;
  Hive hive = Hive::User;
  if (location == VELK_CERT_SYSTEM_STORE_LOCAL_MACHINE) {
    hive = Hive::Machine;
  } else if (location != 0 && location != VELK_CERT_SYSTEM_STORE_CURRENT_USER) {
    return nullptr;
  }
  err = 0;
  return std::unique_ptr<SystemStore>(
      new SystemStore(id, std::move(upper), hive, (flags & VELK_CERT_STORE_READONLY_FLAG) != 0));
}

void SystemStore::ReadHive(Hive hive) {
  std::int32_t err = 0;
  // A store whose Certificates key cannot be opened simply adds nothing; the caller sees no error.
  KeyPtr certs = openKey(rootOf(hive), certificatesPath(name_), VELK_KEY_READ, err);
  if (!certs) return;
  // Each index advances even when its subkey is skipped, and any status other than success or
  // more-data ends the walk.
  for (std::uint32_t i = 0;; ++i) {
    char subkey[256];
    std::uint32_t size = sizeof subkey;
    const std::int32_t e = velk_reg_enum_key(certs.get(), i, subkey, &size);
    if (e == VELK_ERROR_MORE_DATA) continue;  // not a thumbprint
    if (e != VELK_ERROR_SUCCESS) break;
    std::string thumbprint(subkey);
    // Names are uppercased before the duplicate check, so the same thumbprint written in different
    // letter case still matches.
    std::transform(thumbprint.begin(), thumbprint.end(), thumbprint.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A machine copy of a certificate the user also holds is shown once.
    if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e2) { return e2.thumbprint == thumbprint; })) {
      continue;
    }
    const auto blob = readBlob(certs.get(), subkey);
    if (!blob) continue;
    auto stored = DecodePropertyList(*blob);
    if (!stored) continue;
    // Because the entry is appended in read order, its index in entries_ is the position that
    // MakeContext later records in Origin.
    entries_.push_back(Entry{hive, std::move(thumbprint), std::move(*stored)});
  }
}

void SystemStore::Reload() {
  // Reload discards all earlier entries, so positions handed out before a fresh walk no longer
  // refer to the same certificates.
  entries_.clear();
  ReadHive(location_);
  // The user view lists the user's certificates before the machine's; a machine-location store and
  // a user MY store read only their own hive.
  if (location_ == Hive::User && name_ != "MY") ReadHive(Hive::Machine);
}

bool SystemStore::Position(const velk_cert_context* prev, std::size_t& next, std::uint32_t& err) {
  // A null prev starts a new walk and re-reads the registry, so each walk sees writes made since
  // the last one.
  if (prev == nullptr) {
    Reload();
    next = 0;
    return true;
  }
  if (!prev->origin || prev->origin->storeId != id_) {
    err = VELK_E_INVALIDARG;
    return false;
  }
  // The walk resumes one past the entry that prev came from; Next and NextIssuer stop at once when
  // that index is already at or beyond the end.
  next = prev->origin->position + 1;
  return true;
}

velk_cert_context* SystemStore::MakeContext(std::size_t position) {
  const Entry& entry = entries_[position];
  velk_cert_context* ctx = NewContext(entry.cert.der);
  if (ctx == nullptr) return nullptr;
  ctx->keyProv = entry.cert.keyProv;
  // The Origin lets DeleteStored find the certificate later and lets Position continue a walk from
  // this context.
  ctx->origin = Origin{id_, position, entry.hive, name_, entry.thumbprint, readOnly_};
  return ctx;
}

velk_cert_context* SystemStore::Next(const velk_cert_context* prev, std::uint32_t& err) {
  std::lock_guard guard(lock_);
  std::size_t i = 0;
  if (!Position(prev, i, err)) return nullptr;
  for (; i < entries_.size(); ++i) {
    // An entry whose context cannot be built is skipped rather than ending the walk.
    if (velk_cert_context* ctx = MakeContext(i)) return ctx;
  }
  err = VELK_CRYPT_E_NOT_FOUND;
  return nullptr;
}

velk_cert_context* SystemStore::NextIssuer(const velk_cert_context& subject, const velk_cert_context* prev,
                                           std::uint32_t& err) {
  std::lock_guard guard(lock_);
  std::size_t i = 0;
  if (!Position(prev, i, err)) return nullptr;
  for (; i < entries_.size(); ++i) {
    velk_cert_context* ctx = MakeContext(i);
    if (ctx == nullptr) continue;
    // The issuer's subject DER must equal the subject's issuer DER. If the subject has an
    // authority key identifier, the candidate's key identifier must equal it as well; otherwise a
    // name match alone is enough.
    if (ctx->subjectDer == subject.issuerDer &&
        (subject.authorityKeyId.empty() || ctx->keyIdentifier == subject.authorityKeyId)) {
      return ctx;
    }
    // Contexts that are built but do not match are released here, so only the returned one reaches
    // the caller.
    delete ctx;
  }
  err = VELK_CRYPT_E_NOT_FOUND;
  return nullptr;
}

std::uint32_t SystemStore::Add(const velk_cert_context& ctx, velk_cert_context** added) {
  if (readOnly_) return VELK_E_ACCESSDENIED;
  StoredCertificate stored{ctx.der, GetKeyProv(ctx)};
  const std::vector<std::uint8_t> blob = EncodePropertyList(stored);
  const std::string thumbprint = ThumbprintHex(ctx.der);
  VELK_HKEY key = nullptr;
  std::int32_t err = velk_reg_create_key(rootOf(location_), (certificatesPath(name_) + "\\" + thumbprint).c_str(),
                                         VELK_KEY_ALL_ACCESS, &key);
  // The thumbprint subkey is created when missing and reused when present; writing it again
  // replaces the Blob under the same name.
  if (err != VELK_ERROR_SUCCESS) return fromRegistry(err);
  // KeyPtr takes ownership only after a successful create, so the key is closed on both later
  // returns.
  KeyPtr owner(key);
  // One value write: a reader sees the old certificate or the new one.
  err = velk_reg_set_value(key, "Blob", VELK_REG_BINARY, blob.data(), static_cast<std::uint32_t>(blob.size()));
  if (err != VELK_ERROR_SUCCESS) return fromRegistry(err);
  if (added != nullptr) {
    velk_cert_context* copy = NewContext(ctx.der);
    if (copy == nullptr) return VELK_ERROR_NOT_ENOUGH_MEMORY;
    copy->keyProv = stored.keyProv;
    // No enumeration position: storeId 0 never continues a walk.
    copy->origin = Origin{0, 0, location_, name_, thumbprint, readOnly_};
    *added = copy;
  }
  return 0;
}

std::uint32_t DeleteStored(const velk_cert_context& ctx) {
  if (!ctx.origin) return VELK_E_INVALIDARG;
  const Origin& origin = *ctx.origin;
  if (origin.readOnly) return VELK_E_ACCESSDENIED;
  std::int32_t err = 0;
  // The hive and store name come from the context's Origin, so a machine certificate seen through
  // a user view is deleted in the machine hive.
  KeyPtr certs = openKey(rootOf(origin.hive), certificatesPath(origin.storeName), VELK_KEY_ALL_ACCESS, err);
  // A missing Certificates key means there is nothing to delete and is reported as not found, like
  // a missing thumbprint key.
  if (!certs) return err == VELK_ERROR_FILE_NOT_FOUND ? VELK_CRYPT_E_NOT_FOUND : fromRegistry(err);
  err = velk_reg_delete_tree(certs.get(), origin.thumbprint.c_str());
  if (err == VELK_ERROR_FILE_NOT_FOUND) return VELK_CRYPT_E_NOT_FOUND;
  // Success passes through fromRegistry as 0.
  return fromRegistry(err);
}

}  // namespace velk::cert
