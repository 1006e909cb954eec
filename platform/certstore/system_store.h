// One opened system store: which store, where, how opened, and the list an
// enumeration or issuer search walks (read from the registry when it starts).
#ifndef VELK_PLATFORM_CERTSTORE_SYSTEM_STORE_H
#define VELK_PLATFORM_CERTSTORE_SYSTEM_STORE_H

#include "cert_context.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velk::cert {

class SystemStore {
 public:
  // Empty (with the error in err) for an unknown name or location.
  static std::unique_ptr<SystemStore> Open(std::uint64_t id, const char* name, std::uint32_t flags,
                                           std::uint32_t& err);

  // The context after prev (nullptr: the first); nullptr with err at the end.
  velk_cert_context* Next(const velk_cert_context* prev, std::uint32_t& err);
  // The next possible issuer of subject after prev.
  velk_cert_context* NextIssuer(const velk_cert_context& subject, const velk_cert_context* prev, std::uint32_t& err);
  // Writes the certificate and its properties; 0 or the error.
  std::uint32_t Add(const velk_cert_context& ctx, velk_cert_context** added);

 private:
  struct Entry {
    Hive hive;
    std::string thumbprint;
    StoredCertificate cert;
  };

  SystemStore(std::uint64_t id, std::string name, Hive location, bool readOnly)
      : id_(id), name_(std::move(name)), location_(location), readOnly_(readOnly) {}

  // Starts over (prev null) or finds where prev stood; false for a prev of
  // another store or one past the list.
  bool Position(const velk_cert_context* prev, std::size_t& next, std::uint32_t& err);
  void Reload();  // lock held
  void ReadHive(Hive hive);  // lock held
  velk_cert_context* MakeContext(std::size_t position);  // lock held

  const std::uint64_t id_;
  const std::string name_;
  const Hive location_;
  const bool readOnly_;
  std::mutex lock_;
  std::vector<Entry> entries_;
};

// Deletes a context's certificate where it is kept; 0 or the error.
std::uint32_t DeleteStored(const velk_cert_context& ctx);

}  // namespace velk::cert

#endif
