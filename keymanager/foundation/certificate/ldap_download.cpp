#include "foundation/certificate/ldap_download.h"

#include "foundation/support/trace.h"

#include <ldap.h>
#include <sys/time.h>

#include <cstring>
#include <memory>

namespace tessmoor {
namespace {

// These tags are only labels in trace lines; changing them alters log output, not behaviour.
constexpr const char* kTag = "CCertCRLHelper::_DownloadCRLFromLDAP";
constexpr const char* kConnectTag = "CCertCRLHelper::_ConnectLdapServer";

struct LdapUnbind {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapPtr = std::unique_ptr<LDAP, LdapUnbind>;

struct LdapMsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using LdapMsgPtr = std::unique_ptr<LDAPMessage, LdapMsgFree>;

LdapPtr Connect(const std::string& server, uint16_t port) {
  if (server.empty()) {
    KM_TRACE_ERROR(kConnectTag, "lpServer is NULL!");
    return nullptr;
  }
  const std::string uri = "ldap://" + server + ":" + std::to_string(port == 0 ? kDefaultLdapPort : port);
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, uri.c_str());
  // The handle is owned before rc is checked, so a handle allocated despite a failing rc is still
  // unbound.
  LdapPtr ld(raw);
  if (rc != LDAP_SUCCESS || !ld) {
    KM_TRACE_ERROR(kConnectTag, "ldap_init() failed! ulRes = 0x%x", static_cast<unsigned>(rc));
    return nullptr;
  }
  const int version = LDAP_VERSION3;
  timeval connectTimeout{3, 0};
  // The three options are checked together, and any failure aborts. Their individual codes are not
  // kept, so the trace always prints 0.
  if (ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &connectTimeout) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS) {
    KM_TRACE_ERROR(kConnectTag, "ldap_set_option() failed! ulRes = 0x%x", 0u);
    return nullptr;
  }
  // ldap_initialize only parses the URI. ldap_connect opens the socket now, so an unreachable
  // server is reported here, bounded by the 3-second network timeout.
  rc = ldap_connect(ld.get());
  if (rc != LDAP_SUCCESS) {
    KM_TRACE_ERROR(kConnectTag, "ldap_connect() failed! ulRes = 0x%x", static_cast<unsigned>(rc));
    return nullptr;
  }
  return ld;
}

// Attribute names match by substring, and only the first match is tried. If its value is missing
// or fails to decode, the result is nullptr even when a later attribute would also match.
X509CrlPtr FirstCrlValue(LDAP* ld, LDAPMessage* entry, const char* attribute) {
  BerElement* ber = nullptr;
  X509CrlPtr crl;
  char* name = ldap_first_attribute(ld, entry, &ber);
  // Each skipped name is freed before moving on, so only the matched name is left to free below.
  while (name != nullptr && std::strstr(name, attribute) == nullptr) {
    ldap_memfree(name);
    name = ldap_next_attribute(ld, entry, ber);
  }
  if (name != nullptr) {
    berval** values = ldap_get_values_len(ld, entry, name);
    if (values == nullptr || values[0] == nullptr) {
      KM_TRACE_ERROR(kTag, "ldap_get_values_len() failed! ulRes = 0x%x", 0u);
    } else {
      // d2i_X509_CRL advances its pointer argument, so a copy is passed and bv_val stays intact
      // for ldap_value_free_len.
      const auto* p = reinterpret_cast<const unsigned char*>(values[0]->bv_val);
      crl.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(values[0]->bv_len)));
      if (!crl) KM_TRACE_ERROR(kTag, "CertCreateCRLContext() failed! ulRes = 0x%x", 0u);
    }
    if (values != nullptr) ldap_value_free_len(values);
    ldap_memfree(name);
  }
  if (ber != nullptr) ber_free(ber, 0);
  return crl;
}

}  // namespace

X509CrlPtr DownloadCrlFromLdap(const std::string& server, uint16_t port, const std::string& baseName,
                               const char* attribute) {
  LdapPtr ld = Connect(server, port);
  if (!ld) {
    KM_TRACE_ERROR(kTag, "_ConnectLdapServer() failed!");
    return nullptr;
  }
  // A null DN with empty credentials makes this an anonymous simple bind.
  berval anonymous{0, nullptr};
  int rc = ldap_sasl_bind_s(ld.get(), nullptr, LDAP_SASL_SIMPLE, &anonymous, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    KM_TRACE_ERROR(kTag, "ldap_simple_bind_s() failed! ulRes = 0x%x", static_cast<unsigned>(rc));
    return nullptr;
  }
  timeval searchTimeout{10, 0};
  LDAPMessage* raw = nullptr;
  // With base scope only the entry named by baseName is examined, and only if its objectclass
  // matches. Null attrs requests all user attributes, and a size limit of 0 means none.
  rc = ldap_search_ext_s(ld.get(), baseName.c_str(), LDAP_SCOPE_BASE, "(objectclass=cRLDistributionPoint)", nullptr,
                         0, nullptr, nullptr, &searchTimeout, 0, &raw);
  // The result is owned before rc is checked, so a message returned alongside an error is still
  // freed.
  LdapMsgPtr result(raw);
  if (rc != LDAP_SUCCESS) {
    KM_TRACE_ERROR(kTag, "ldap_search_s() failed! ulRes = 0x%x", static_cast<unsigned>(rc));
    return nullptr;
  }
  // The first entry that yields a decoded CRL wins; the others are not looked at.
  for (LDAPMessage* entry = ldap_first_entry(ld.get(), result.get()); entry != nullptr;
       entry = ldap_next_entry(ld.get(), entry)) {
    if (X509CrlPtr crl = FirstCrlValue(ld.get(), entry, attribute)) return crl;
  }
  return nullptr;
}

}  // namespace tessmoor
