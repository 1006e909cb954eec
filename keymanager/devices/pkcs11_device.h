// CPKCS11Device: one token in one slot of a PKCS#11 library. It keeps one
// session on the slot, reads the token's information and certificates,
// changes and unblocks PINs, initialises the token and draws random bytes.
// Keys are made, imported and deleted through the CSP the device
// description names, in containers bound to the token's certificates by
// name (pkcs11_csp_work.cpp); its container sessions are CPKCS11Session.
#ifndef TESSMOOR_DEVICES_PKCS11_DEVICE_H
#define TESSMOOR_DEVICES_PKCS11_DEVICE_H

#include "devices/device_fake.h"
#include "devices/pkcs11_proxy.h"

#include <cstdint>
#include <memory>
#include <array>
#include <string>

namespace tessmoor {

class CCryptoProvider;

class CPKCS11Device : public CDeviceFake {
 public:
  CPKCS11Device(CPKCS11Proxy* proxy, CK_SLOT_ID slotId, std::string cspName);
  ~CPKCS11Device() override;

  SdkType GetSdkType() const override { return SDK_TYPE_PKCS11; }
  KeyManagerResult Connect() override;
  KeyManagerResult Disconnect() override;
  KeyManagerResult GetDevStatus(uint32_t* status) override;
  KeyManagerResult IsDefaultPIN(int* isDefault) override;
  KeyManagerResult Initiliaze(const char* appName, const uint8_t* devAuthKey,
                              uint32_t devAuthKeyLen, const char* soPin, const char* userPin,
                              uint32_t retryCount, const char* label) override;
  KeyManagerResult GetSN(uint8_t* out, uint32_t* length) override;
  KeyManagerResult GetLabel(uint8_t* out, uint32_t* length) override;
  KeyManagerResult SetLabel(const char* label) override;
  KeyManagerResult GetManufacturer(uint8_t* out, uint32_t* length) override;
  KeyManagerResult VerifyPIN(uint32_t pinType, const char* pin, uint32_t* retriesLeft) override;
  KeyManagerResult ChangePIN(uint32_t pinType, const char* oldPin, const char* newPin,
                             uint32_t* retriesLeft) override;
  KeyManagerResult UnLockPIN(const char* soPin, const char* newUserPin,
                             uint32_t* retriesLeft) override;
  KeyManagerResult Logout() override;
  KeyManagerResult OpenSession(uint32_t keyAlg, uint32_t keyUsage, CSession** session) override;
  KeyManagerResult CloseSession(CSession* session) override;
  KeyManagerResult GenRandom(uint8_t* out, uint32_t length) override;
  KeyManagerResult GenCertRequest(int newKeyPair, uint32_t keyAlg, uint32_t keyBits,
                                  const char* subject, uint8_t* out, uint32_t* length) override;
  KeyManagerResult ImportKeyPair(uint32_t keyAlg, const uint8_t* keyPair, uint32_t length) override;
  KeyManagerResult ImportCert(uint32_t keyAlg, int signingCert, const uint8_t* der,
                              uint32_t length) override;
  KeyManagerResult ImportPfx12(const uint8_t* pfx, uint32_t length, const char* password) override;
  KeyManagerResult DecryptLra(const uint8_t* cipher, uint32_t cipherLen, uint8_t* out,
                              uint32_t* length) override;
  KeyManagerResult GetCertCount(uint32_t* count, int forceReread) override;
  KeyManagerResult GetEnvelopType(uint32_t wrappedKeyLen, uint32_t* asymmAlg,
                                  uint32_t* envelopType) override;
  KeyManagerResult ImportDualCertAndKeyPair(uint32_t keyAlg, const uint8_t* signCert,
                                            uint32_t signCertLen, const uint8_t* exchCert,
                                            uint32_t exchCertLen, const uint8_t* keyPair,
                                            uint32_t keyPairLen, const char* soPin) override;
  KeyManagerResult ImportDualCert(uint32_t keyAlg, const uint8_t* signCert, uint32_t signCertLen,
                                  const uint8_t* exchCert, uint32_t exchCertLen) override;
  KeyManagerResult DeleteContainer(const char* containerName, int alsoEmpty) override;

  // The device's one session (0 when none is open), shared with its
  // container sessions.
  CK_SESSION_HANDLE SessionHandle() const { return m_hSession; }
  CPKCS11Proxy* PKCS11Proxy() const { return m_pPKCS11Proxy; }
  const CK_TOKEN_INFO& TokenInfo() const { return m_tokenInfo; }

 private:
  KeyManagerResult _OpenSession();
  CK_ATTRIBUTE_TYPE _GetContainerNameCKA() const;
  KeyManagerResult _AppendCertObj(CertificatePtr cert, std::vector<CertificatePtr>& list);
  // C_Login on the device's session; a login of the same type already in
  // place is logged out and tried once more.
  CK_RV LoginRetrying(const char* tag, CK_USER_TYPE userType, const char* pin);
  // KMR_MISSING_STATE, logged under `tag`, without a library binding.
  KeyManagerResult CheckProxy(const char* tag) const;

  // The CSP containers bound to the token's certificates (by the container
  // name each certificate object carries); pkcs11_csp_work.cpp.
  // The first RSA certificate of that usage and the name of the container
  // it is bound to; null when there is none (or its name is empty).
  CertificatePtr _FindBoundCertificate(uint32_t keyUsage, std::string& container);
  // The container of the first RSA certificate of that usage, opened in
  // the CSP; null when there is none or it cannot be opened.
  std::unique_ptr<CCryptoProvider> _FindBindCspProvider(const char* cspName, uint32_t keyUsage);
  // Forgets the containers kept open for sessions.
  void ForgetOpenedContainers();
  // The bound containers of that usage (0: any) as a list of terminated
  // names ending in an empty one; *length in characters.
  KeyManagerResult _EnumBindCspProviders(uint32_t unused, uint32_t keyUsage, char16_t* containers,
                                         uint32_t* length);
  // Deletes every bound container of that usage but `keep`.
  KeyManagerResult _DeleteOldCspContainer(uint32_t unused, uint32_t keyUsage, const char16_t* keep);
  // A new GUID-named container of the device's CSP.
  KeyManagerResult CreateContainer(const char* tag, std::unique_ptr<CCryptoProvider>& provider);
  // Deletes a container made by this object's call that is failing.
  void DeleteNewContainer(const char* tag, std::unique_ptr<CCryptoProvider>& provider);

  CPKCS11Proxy* m_pPKCS11Proxy;  // the base's proxy; not owned
  CK_SLOT_INFO m_slotInfo{};
  CK_TOKEN_INFO m_tokenInfo{};
  CK_SESSION_HANDLE m_hSession = 0;

  // The signing key pair's container from the last request, kept for the
  // imports that follow it.
  std::unique_ptr<CCryptoProvider> m_pCertImportCSP;
  // The container that received an imported exchange key pair, until its
  // certificate is imported.
  std::unique_ptr<CCryptoProvider> m_pExchImportCSP;
  // Whether the last request made its container, and that container's name.
  bool m_bNewContainer = false;
  std::string m_newContainerName;
  // The container the sessions of each key usage (signing, exchange) last
  // opened in the CSP, kept for the sessions that follow while the token's
  // certificates stay as they were read: one opening serves them all. Read
  // again, or changed by this device, the containers are opened anew.
  struct OpenedContainer {
    std::string name;
    std::shared_ptr<CCryptoProvider> provider;
  };
  std::array<OpenedContainer, 2> m_opened;
};

}  // namespace tessmoor

#endif
