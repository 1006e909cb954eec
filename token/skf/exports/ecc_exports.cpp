// The SM2, key-agreement and public-key exports: each a frame over one Kiv_
// operation. The caller's records go to the operations as their bytes.
#include "ecc_ops.h"
#include "frame.h"

#include <openssl/crypto.h>

using pemberx::ExportNames;

namespace {
// The handle parameter tells which record each operation needs. The container's key exports take
// hContainer, and the external-key and verify exports take only hDev. GenerateKeyWithECC takes the
// agreement record that GenerateAgreementDataWithECC creates.
constexpr ExportNames kGenECCKeyPair{"SKF_GenECCKeyPair", "hContainer", "Kiv_GenECCKeyPair"};
constexpr ExportNames kGenECCKeyPairEx{"SKF_GenECCKeyPairEx", "hContainer", "Kiv_GenECCKeyPairEx"};
constexpr ExportNames kGenExtECCKey{"SKF_GenExtECCKey", "hDev", "Kiv_GenExtECCKey"};
constexpr ExportNames kImportECCKeyPair{"SKF_ImportECCKeyPair", "hContainer", "Kiv_ImportECCKeyPair"};
constexpr ExportNames kImportECCKeyPairEx{"SKF_ImportECCKeyPairEx", "hContainer",
                                          "Kiv_ImportECCKeyPairEx"};
constexpr ExportNames kECCSignData{"SKF_ECCSignData", "hContainer", "Kiv_ECCSignData"};
constexpr ExportNames kECCVerify{"SKF_ECCVerify", "hDev", "Kiv_ECCVerify"};
constexpr ExportNames kECCExportSessionKey{"SKF_ECCExportSessionKey", "hContainer",
                                           "Kiv_ECCExportSessionKey"};
constexpr ExportNames kExtECCEncrypt{"SKF_ExtECCEncrypt", "hDev", "Kiv_ExtECCEncrypt"};
constexpr ExportNames kExtECCDecrypt{"SKF_ExtECCDecrypt", "hDev", "Kiv_ExtECCDecrypt"};
// Internal decryption is logged under Kiv_ECCPriDecrypt, the operation it calls, not under a name
// built from the export's.
constexpr ExportNames kIntECCDecrypt{"SKF_IntECCDecrypt", "hContainer", "Kiv_ECCPriDecrypt"};
constexpr ExportNames kExtECCSign{"SKF_ExtECCSign", "hDev", "Kiv_ExtECCSign"};
constexpr ExportNames kExtECCVerify{"SKF_ExtECCVerify", "hDev", "Kiv_ExtECCVerify"};
constexpr ExportNames kGenerateAgreementDataWithECC{"SKF_GenerateAgreementDataWithECC",
                                                    "hContainer",
                                                    "Kiv_GenerateAgreementDataWithECC"};
constexpr ExportNames kGenerateAgreementDataAndKeyWithECC{
    "SKF_GenerateAgreementDataAndKeyWithECC", "hContainer",
    "Kiv_GenerateAgreementDataAndKeyWithECC"};
constexpr ExportNames kGenerateKeyWithECC{"SKF_GenerateKeyWithECC", "hAgreementHandle",
                                          "Kiv_GenerateKeyWithECC"};
// The standard-form export names itself "ExportPublicKey" in its result line.
constexpr ExportNames kExportPublicKey{"SKF_ExportPublicKey", "hContainer", "ExportPublicKey"};
// Ex gives the operation's own form of the key, while SKF_ExportPublicKey goes through
// ExportStandardPublicKey.
constexpr ExportNames kExportPublicKeyEx{"SKF_ExportPublicKeyEx", "hContainer",
                                         "Kiv_ExportPublicKey"};

// A caller's record as the bytes the operations read and write.
template <typename Record>
std::uint8_t* BytesOf(Record* record) {
  // A typed null record becomes a null byte pointer, which is passed on as null. Non-const records
  // give writable bytes for the outputs the operations fill.
  return reinterpret_cast<std::uint8_t*>(record);
}
// Chosen for const records, which keeps them read-only as bytes.
template <typename Record>
const std::uint8_t* BytesOf(const Record* record) {
  return reinterpret_cast<const std::uint8_t*>(record);
}
}  // namespace

extern "C" {

// ulAlgId is not read. The name is on CountTokenChange's list, so the changes counter is bumped
// whatever the result, once the mutex was held.
SKF_API ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB* pBlob) {
  return pemberx::HandleFrame<KivContainer>(kGenECCKeyPair, hContainer, [&](KivContainer& container) {
    return Kiv_GenECCKeyPair(container, BytesOf(pBlob));
  });
}

// Like the plain form, but ulKeySpec is passed on. ulAlgId is again unread, and the call counts as
// a token change.
SKF_API ULONG SKF_GenECCKeyPairEx(HCONTAINER hContainer, ULONG /*ulAlgId*/, ULONG ulKeySpec,
                                  ECCPUBLICKEYBLOB* pBlob) {
  return pemberx::HandleFrame<KivContainer>(kGenECCKeyPairEx, hContainer, [&](KivContainer& container) {
    return Kiv_GenECCKeyPairEx(container, ulKeySpec, BytesOf(pBlob));
  });
}

// Only the device is resolved, and ulAlgId is unread. Both of the caller's records go to the
// operation as writable bytes.
SKF_API ULONG SKF_GenExtECCKey(DEVHANDLE hDev, ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB* pPubKey,
                               ECCPRIVATEKEYBLOB* pPriKey) {
  return pemberx::HandleFrame<KivDevice>(kGenExtECCKey, hDev, [&](KivDevice& device) {
    return Kiv_GenExtECCKey(device, BytesOf(pPubKey), BytesOf(pPriKey));
  });
}

// The enveloped record goes whole as bytes. The import is counted as a token change even when it
// fails.
SKF_API ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
  return pemberx::HandleFrame<KivContainer>(kImportECCKeyPair, hContainer, [&](KivContainer& container) {
    return Kiv_ImportECCKeyPair(container, BytesOf(pEnvelopedKeyBlob));
  });
}

// Both key records arrive by value, so the operation gets the bytes of this call's own copies.
SKF_API ULONG SKF_ImportECCKeyPairEx(HCONTAINER hContainer, ULONG ulKeySpec,
                                     ECCPUBLICKEYBLOB PubKey, ECCPRIVATEKEYBLOB PriKey) {
  const ULONG rv = pemberx::HandleFrame<KivContainer>(
      kImportECCKeyPairEx, hContainer, [&](KivContainer& container) {
        return Kiv_ImportECCKeyPairEx(container, ulKeySpec, BytesOf(&PubKey), BytesOf(&PriKey));
      });
  // This runs after the frame returns on every path, including a refused handle or a failed mutex,
  // so the private-key copy is wiped whatever rv is. The public copy is left as it is.
  OPENSSL_cleanse(&PriKey, sizeof PriKey);
  return rv;
}

SKF_API ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                              PECCSIGNATUREBLOB pSignature) {
  return pemberx::HandleFrame<KivContainer>(kECCSignData, hContainer, [&](KivContainer& container) {
    return Kiv_ECCSignData(container, pbData, ulDataLen, BytesOf(pSignature));
  });
}

// The public key comes from the caller's record, so only the device handle is resolved.
SKF_API ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                            ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return pemberx::HandleFrame<KivDevice>(kECCVerify, hDev, [&](KivDevice& device) {
    return Kiv_ECCVerify(device, BytesOf(pECCPubKeyBlob), pbData, ulDataLen, BytesOf(pSignature));
  });
}

// Besides the cipher record's bytes, the operation gets phSessionKey as a KivSessionKey**, the
// kind SKF_CloseHandle frees.
SKF_API ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                      ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                      HANDLE* phSessionKey) {
  return pemberx::HandleFrame<KivContainer>(kECCExportSessionKey, hContainer, [&](KivContainer& container) {
    return Kiv_ECCExportSessionKey(container, ulAlgId, BytesOf(pPubKey), BytesOf(pData),
                                   reinterpret_cast<KivSessionKey**>(phSessionKey));
  });
}

SKF_API ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                BYTE* pbPlainText, ULONG ulPlainTextLen,
                                PECCCIPHERBLOB pCipherText) {
  return pemberx::HandleFrame<KivDevice>(kExtECCEncrypt, hDev, [&](KivDevice& device) {
    return Kiv_ExtECCEncrypt(device, BytesOf(pECCPubKeyBlob), pbPlainText, ulPlainTextLen,
                             BytesOf(pCipherText));
  });
}

// The private key comes from the caller's record rather than a container. pbPlainText and
// pulPlainTextLen pass through as given.
SKF_API ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                ULONG* pulPlainTextLen) {
  return pemberx::HandleFrame<KivDevice>(kExtECCDecrypt, hDev, [&](KivDevice& device) {
    return Kiv_ExtECCDecrypt(device, BytesOf(pECCPriKeyBlob), BytesOf(pCipherText), pbPlainText,
                             pulPlainTextLen);
  });
}

SKF_API ULONG SKF_IntECCDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, PECCCIPHERBLOB pCipher,
                                BYTE* pbPlain, ULONG* pulPlainLen) {
  return pemberx::HandleFrame<KivContainer>(kIntECCDecrypt, hContainer, [&](KivContainer& container) {
    return Kiv_ECCPriDecrypt(container, ulKeySpec, BytesOf(pCipher), pbPlain, pulPlainLen);
  });
}

// The device record is not passed on, yet the handle must still be valid and its mutex is held. A
// disconnected or unknown hDev therefore fails with SAR_INVALIDHANDLEERR even though the signing
// never uses it.
SKF_API ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                             ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return pemberx::HandleFrame<KivDevice>(kExtECCSign, hDev, [&](KivDevice&) {
    return Kiv_ExtECCSign(BytesOf(pECCPriKeyBlob), pbData, ulDataLen, BytesOf(pSignature));
  });
}

// Same as ExtECCSign: hDev only gates the call and serialises it on the device mutex.
SKF_API ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                               ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
  return pemberx::HandleFrame<KivDevice>(kExtECCVerify, hDev, [&](KivDevice&) {
    return Kiv_ExtECCVerify(BytesOf(pECCPubKeyBlob), pbData, ulDataLen, BytesOf(pSignature));
  });
}

// The agreement record goes out through phAgreementHandle as a KivAgreement*.
// SKF_GenerateKeyWithECC later resolves that handle, and SKF_CloseHandle frees it.
SKF_API ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                               ULONG ulIDLen, HANDLE* phAgreementHandle) {
  return pemberx::HandleFrame<KivContainer>(
      kGenerateAgreementDataWithECC, hContainer, [&](KivContainer& container) {
        return Kiv_GenerateAgreementDataWithECC(container, ulAlgId, BytesOf(pTempECCPubKeyBlob),
                                                pbID, ulIDLen,
                                                reinterpret_cast<KivAgreement**>(phAgreementHandle));
      });
}

// hContainer is typed HANDLE here but is still resolved as a KivContainer, so any other kind of
// handle is refused. Three public-key records and both IDs pass through, and a session key pointer
// goes out through phKeyHandle.
SKF_API ULONG SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
    BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  return pemberx::HandleFrame<KivContainer>(
      kGenerateAgreementDataAndKeyWithECC, hContainer, [&](KivContainer& container) {
        return Kiv_GenerateAgreementDataAndKeyWithECC(
            container, ulAlgId, BytesOf(pSponsorECCPubKeyBlob), BytesOf(pSponsorTempECCPubKeyBlob),
            BytesOf(pTempECCPubKeyBlob), pbID, ulIDLen, pbSponsorID, ulSponsorIDLen,
            reinterpret_cast<KivSessionKey**>(phKeyHandle));
      });
}

// Resolved by the agreement handle, not a container; the frame then takes the mutex of the device
// that record belongs to.
SKF_API ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                     ULONG ulIDLen, HANDLE* phKeyHandle) {
  return pemberx::HandleFrame<KivAgreement>(
      kGenerateKeyWithECC, hAgreementHandle, [&](KivAgreement& agreement) {
        return Kiv_GenerateKeyWithECC(agreement, BytesOf(pECCPubKeyBlob),
                                      BytesOf(pTempECCPubKeyBlob), pbID, ulIDLen,
                                      reinterpret_cast<KivSessionKey**>(phKeyHandle));
      });
}

// bSignFlag is logged before the operation runs, so the debug trail shows the flag even when the
// export fails. The BOOL is converted to uint32 for both the log line and the operation.
SKF_API ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                  ULONG* pulBlobLen) {
  return pemberx::HandleFrame<KivContainer>(kExportPublicKey, hContainer, [&](KivContainer& container) {
    pemberx::LogExportLine(kivlog::kDebug, kExportPublicKey, " bSignFlag",
                           static_cast<std::uint32_t>(bSignFlag));
    return pemberx::ExportStandardPublicKey(container, static_cast<std::uint32_t>(bSignFlag),
                                            pbBlob, pulBlobLen);
  });
}

// Same logging as the standard form, but the key comes in the operation's own layout from
// Kiv_ExportPublicKey.
SKF_API ULONG SKF_ExportPublicKeyEx(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                    ULONG* pulBlobLen) {
  return pemberx::HandleFrame<KivContainer>(kExportPublicKeyEx, hContainer, [&](KivContainer& container) {
    pemberx::LogExportLine(kivlog::kDebug, kExportPublicKeyEx, " bSignFlag",
                           static_cast<std::uint32_t>(bSignFlag));
    return Kiv_ExportPublicKey(container, static_cast<std::uint32_t>(bSignFlag), pbBlob,
                               pulBlobLen);
  });
}

}  // extern "C"
