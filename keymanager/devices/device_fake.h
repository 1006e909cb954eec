// CDeviceFake: one token as one device library sees it. The SKF and PKCS#11
// sides each implement it; the device facade holds one of each per token.
#ifndef TESSMOOR_DEVICES_DEVICE_FAKE_H
#define TESSMOOR_DEVICES_DEVICE_FAKE_H

#include "devices/device_types.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessmoor {

class CDeviceProxy;
class CSession;
class CX509Certificate;

// Certificates are shared: one handed out stays valid for its holder when
// the device re-reads its list, formats the token or goes away.
using CertificatePtr = std::shared_ptr<CX509Certificate>;

class CDeviceFake {
 public:
  CDeviceFake(CDeviceProxy* proxy, std::string cspName, std::string deviceName, uint32_t slotId);
  CDeviceFake(const CDeviceFake&) = delete;
  CDeviceFake& operator=(const CDeviceFake&) = delete;
  // Implementations disconnect in their own destructor; the list goes here.
  virtual ~CDeviceFake() = default;

  virtual SdkType GetSdkType() const = 0;
  virtual KeyManagerResult Connect() = 0;
  virtual KeyManagerResult Disconnect() = 0;
  // Reads the token's information (label, serial number, flags) again on
  // the connection as it is; a connected PKCS#11 view's Connect does no more.
  virtual KeyManagerResult ReadInfo() { return Connect(); }
  virtual KeyManagerResult GetDevStatus(uint32_t* status) = 0;
  virtual KeyManagerResult IsDefaultPIN(int* isDefault) = 0;
  virtual KeyManagerResult Initiliaze(const char* appName, const uint8_t* devAuthKey,
                                      uint32_t devAuthKeyLen, const char* soPin,
                                      const char* userPin, uint32_t retryCount,
                                      const char* label) = 0;
  virtual KeyManagerResult GetSN(uint8_t* out, uint32_t* length) = 0;
  virtual KeyManagerResult GetLabel(uint8_t* out, uint32_t* length) = 0;
  virtual KeyManagerResult SetLabel(const char* label) = 0;
  virtual KeyManagerResult GetManufacturer(uint8_t* out, uint32_t* length) = 0;
  virtual KeyManagerResult VerifyPIN(uint32_t pinType, const char* pin, uint32_t* retriesLeft) = 0;
  virtual KeyManagerResult ChangePIN(uint32_t pinType, const char* oldPin, const char* newPin,
                                     uint32_t* retriesLeft) = 0;
  virtual KeyManagerResult UnLockPIN(const char* soPin, const char* newUserPin,
                                     uint32_t* retriesLeft) = 0;
  // Ends what this view holds of the card's security state: the PKCS#11
  // view logs its session out (the library decides about the card), the
  // SKF view clears the security state of its application on the card.
  // Nothing logged in is no failure.
  virtual KeyManagerResult Logout() = 0;
  virtual KeyManagerResult OpenSession(uint32_t keyAlg, uint32_t keyUsage, CSession** session) = 0;
  virtual KeyManagerResult CloseSession(CSession* session) = 0;
  virtual KeyManagerResult GenRandom(uint8_t* out, uint32_t length) = 0;
  virtual KeyManagerResult GenCertRequest(int newKeyPair, uint32_t keyAlg, uint32_t keyBits,
                                          const char* subject, uint8_t* out, uint32_t* length) = 0;
  virtual KeyManagerResult ImportKeyPair(uint32_t keyAlg, const uint8_t* keyPair,
                                         uint32_t length) = 0;
  virtual KeyManagerResult ImportCert(uint32_t keyAlg, int signingCert, const uint8_t* der,
                                      uint32_t length) = 0;
  virtual KeyManagerResult ImportPfx12(const uint8_t* pfx, uint32_t length,
                                       const char* password) = 0;
  virtual KeyManagerResult DecryptLra(const uint8_t* cipher, uint32_t cipherLen, uint8_t* out,
                                      uint32_t* length) = 0;
  virtual KeyManagerResult GetCertCount(uint32_t* count, int forceReread) = 0;
  // The certificate at `index` of the list; both sides share this one.
  virtual KeyManagerResult GetCertObj(uint32_t index, CertificatePtr* cert);
  virtual KeyManagerResult GetEnvelopType(uint32_t wrappedKeyLen, uint32_t* asymmAlg,
                                          uint32_t* envelopType) = 0;
  virtual KeyManagerResult ImportDualCertAndKeyPair(uint32_t keyAlg, const uint8_t* signCert,
                                                    uint32_t signCertLen, const uint8_t* exchCert,
                                                    uint32_t exchCertLen, const uint8_t* keyPair,
                                                    uint32_t keyPairLen, const char* soPin) = 0;
  virtual KeyManagerResult ImportDualCert(uint32_t keyAlg, const uint8_t* signCert,
                                          uint32_t signCertLen, const uint8_t* exchCert,
                                          uint32_t exchCertLen) = 0;
  virtual KeyManagerResult DeleteContainer(const char* containerName, int alsoEmpty) = 0;

  const std::string& CspName() const { return m_cspName; }
  const std::string& DeviceName() const { return m_deviceName; }
  uint32_t SlotId() const { return m_slotId; }
  CDeviceProxy* Proxy() const { return m_proxy; }

 protected:
  // The list as it is now (copies of the shared pointers).
  std::vector<CertificatePtr> Certificates() const;
  // Lists what a read of the token found. A certificate the token still
  // holds (the same encoding under the same provider and container) comes
  // back as the object handed out before while anyone holds that object, so
  // what pages bound to it stays valid across re-reads; one the token no
  // longer holds is not listed again and its holders' objects go stale.
  void ReplaceCertificates(std::vector<CertificatePtr> certificates);
  // Empties the list before a re-read or after a change to the token; the
  // certificates it held can still come back through the next read.
  void ClearCertificates();
  // Appends `cert` unless a certificate of the same serial number (compared
  // without regard to case) is listed already; false when it was not added.
  static bool AppendCertificateOnce(CertificatePtr cert, std::vector<CertificatePtr>& list);
  // The listed certificates of that key type (1 RSA, 2 SM2) and key usage
  // (1 signing, 2 exchange) in the list's order, each with the name of the
  // container it was read from, in the ANSI code page (empty when unknown).
  struct ContainerCertificate {
    CertificatePtr certificate;
    std::string container;
  };
  std::vector<ContainerCertificate> CertificatesOf(uint32_t keyType, uint32_t keyUsage) const;

  std::string m_cspName;     // at most 255 characters
  std::string m_deviceName;  // empty on the PKCS#11 side
  uint32_t m_slotId;         // 0 on the SKF side
  CDeviceProxy* m_proxy;     // not owned

 private:
  mutable std::mutex m_certLock;
  std::vector<CertificatePtr> m_certificates;
  // Cleared from the list, not yet read again: not owned, so a certificate
  // nobody holds any more is not kept for the next read.
  std::vector<std::weak_ptr<CX509Certificate>> m_cleared;
};

}  // namespace tessmoor

#endif
