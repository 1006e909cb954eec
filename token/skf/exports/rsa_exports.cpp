// The RSA exports: each a frame over one Kiv_ operation. Records go to the
// operations as their packed bytes; the standard public-key form goes as
// the bytes behind its AlgID, which is not read.
#include "frame.h"
#include "rsa_ops.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <span>

using pemberx::ExportNames;

namespace {
// Where an Ex export shares an operation with its plain form (RSAVerify, RSAExportSessionKey),
// their error lines name the same operation. Only the export name in the other lines tells them
// apart.
constexpr ExportNames kGenRSAKeyPair{"SKF_GenRSAKeyPair", "hContainer", "Kiv_GenRSAKeyPair"};
constexpr ExportNames kGenRSAKeyPairEx{"SKF_GenRSAKeyPairEx", "hContainer", "Kiv_GenRSAKeyPairEx"};
constexpr ExportNames kGenExtRSAKey{"SKF_GenExtRSAKey", "hDev", "Kiv_GenExtRSAKey"};
constexpr ExportNames kImportRSAKeyPair{"SKF_ImportRSAKeyPair", "hContainer", "Kiv_ImportRSAKeyPair"};
constexpr ExportNames kImportRSAKeyPairEx{"SKF_ImportRSAKeyPairEx", "hContainer",
                                          "Kiv_ImportRSAKeyPairEx"};
constexpr ExportNames kRSASignData{"SKF_RSASignData", "hContainer", "Kiv_RSASignData"};
constexpr ExportNames kRSAVerify{"SKF_RSAVerify", "hDev", "Kiv_RSAVerify"};
constexpr ExportNames kRSAVerifyEx{"SKF_RSAVerifyEx", "hDev", "Kiv_RSAVerify"};
constexpr ExportNames kRSAExportSessionKey{"SKF_RSAExportSessionKey", "hContainer",
                                           "Kiv_RSAExportSessionKey"};
constexpr ExportNames kRSAExportSessionKeyEx{"SKF_RSAExportSessionKeyEx", "hContainer",
                                             "Kiv_RSAExportSessionKey"};
constexpr ExportNames kExtRSAPubKeyOperation{"SKF_ExtRSAPubKeyOperation", "hDev",
                                             "Kiv_ExtRSAPubKeyOperation"};
constexpr ExportNames kExtRSAPriKeyOperation{"SKF_ExtRSAPriKeyOperation", "hDev",
                                             "Kiv_ExtRSAPriKeyOperation"};
// Internal private-key operations are logged as Kiv_RSAPriDecrypt, the operation actually called.
constexpr ExportNames kIntRSAPriKeyOperation{"SKF_IntRSAPriKeyOperation", "hContainer",
                                             "Kiv_RSAPriDecrypt"};

// WithoutAlgId relies on the standard record being the Ex record with one ULONG AlgID in front,
// and this keeps the difference at exactly one ULONG.
static_assert(sizeof(RSAPUBLICKEYBLOB) == sizeof(RSAPUBLICKEYBLOBEX) + sizeof(ULONG));
// Pins the private record's packed size, which also fixes the span extent passed on import.
static_assert(sizeof(RSAPRIVATEKEYBLOBEX) == 1160);

// As in the ECC exports, a typed null stays null and non-const records give writable bytes.
template <typename Record>
std::uint8_t* BytesOf(Record* record) {
  return reinterpret_cast<std::uint8_t*>(record);
}
template <typename Record>
const std::uint8_t* BytesOf(const Record* record) {
  return reinterpret_cast<const std::uint8_t*>(record);
}

// The RSAPUBLICKEYBLOBEX bytes of an RSAPUBLICKEYBLOB: those behind AlgID.
const std::uint8_t* WithoutAlgId(const RSAPUBLICKEYBLOB* blob) {
  // The null check keeps the offset off a null pointer, so a null blob reaches the operation as
  // null. Otherwise the pointer skips sizeof AlgID bytes, and AlgID itself is never read.
  return blob == nullptr ? nullptr : BytesOf(blob) + sizeof blob->AlgID;
}

}  // namespace

extern "C" {

// The standard record goes whole, AlgID included, unlike the verify and session-key exports that
// skip it. The call counts as a token change.
SKF_API ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
  return pemberx::HandleFrame<KivContainer>(kGenRSAKeyPair, hContainer, [&](KivContainer& c) {
    return Kiv_GenRSAKeyPair(c, ulBitsLen, BytesOf(pBlob));
  });
}

// Takes the Ex record, which has no AlgID, and passes ulKeySpec on. It counts as a token change
// like the plain form.
SKF_API ULONG SKF_GenRSAKeyPairEx(HCONTAINER hContainer, ULONG ulBitsLen, ULONG ulKeySpec,
                                  RSAPUBLICKEYBLOBEX* pBlob) {
  return pemberx::HandleFrame<KivContainer>(kGenRSAKeyPairEx, hContainer, [&](KivContainer& c) {
    return Kiv_GenRSAKeyPairEx(c, ulBitsLen, ulKeySpec, BytesOf(pBlob));
  });
}

// Only the device is resolved, and the private record goes as writable bytes.
SKF_API ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOBEX* pBlob) {
  return pemberx::HandleFrame<KivDevice>(kGenExtRSAKey, hDev, [&](KivDevice& device) {
    return Kiv_GenExtRSAKey(device, ulBitsLen, BytesOf(pBlob));
  });
}

// The wrapped key and the encrypted data go as given with their lengths. The import counts as a
// token change whatever its result.
SKF_API ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                   ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                   ULONG ulEncryptedDataLen) {
  return pemberx::HandleFrame<KivContainer>(kImportRSAKeyPair, hContainer, [&](KivContainer& c) {
    return Kiv_ImportRSAKeyPair(c, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                                ulEncryptedDataLen);
  });
}

SKF_API ULONG SKF_ImportRSAKeyPairEx(HCONTAINER hContainer, ULONG ulKeySpec,
                                     RSAPRIVATEKEYBLOBEX PriKey) {
  const ULONG rv =
      pemberx::HandleFrame<KivContainer>(kImportRSAKeyPairEx, hContainer, [&](KivContainer& c) {
        // The fixed-extent span carries the record's size in its type, so the operation cannot be
        // handed a shorter buffer.
        return Kiv_ImportRSAKeyPairEx(
            c, ulKeySpec, std::span<const std::uint8_t, sizeof PriKey>(BytesOf(&PriKey), sizeof PriKey));
      });
  // The private key came by value: this copy is ours to wipe.
  OPENSSL_cleanse(&PriKey, sizeof PriKey);
  // rv is returned only after the wipe, so every path, a refused handle included, clears the copy.
  return rv;
}

SKF_API ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                              BYTE* pbSignature, ULONG* pulSignLen) {
  return pemberx::HandleFrame<KivContainer>(kRSASignData, hContainer, [&](KivContainer& c) {
    return Kiv_RSASignData(c, pbData, ulDataLen, pbSignature, pulSignLen);
  });
}

// The standard record is handed over without its AlgID, so the operation gets the same layout that
// SKF_RSAVerifyEx passes straight.
SKF_API ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                            ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen) {
  return pemberx::HandleFrame<KivDevice>(kRSAVerify, hDev, [&](KivDevice& device) {
    return Kiv_RSAVerify(device, WithoutAlgId(pRSAPubKeyBlob), pbData, ulDataLen, pbSignature,
                         ulSignLen);
  });
}

SKF_API ULONG SKF_RSAVerifyEx(DEVHANDLE hDev, RSAPUBLICKEYBLOBEX* pRSAPubKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen) {
  return pemberx::HandleFrame<KivDevice>(kRSAVerifyEx, hDev, [&](KivDevice& device) {
    return Kiv_RSAVerify(device, BytesOf(pRSAPubKeyBlob), pbData, ulDataLen, pbSignature,
                         ulSignLen);
  });
}

// As with verify, the AlgID is skipped. The session key handle comes back through phSessionKey as
// a KivSessionKey*, which SKF_CloseHandle can close.
SKF_API ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                      RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                      HANDLE* phSessionKey) {
  return pemberx::HandleFrame<KivContainer>(kRSAExportSessionKey, hContainer, [&](KivContainer& c) {
    return Kiv_RSAExportSessionKey(c, ulAlgId, WithoutAlgId(pPubKey), pbData, pulDataLen,
                                   reinterpret_cast<KivSessionKey**>(phSessionKey));
  });
}

// Same operation as SKF_RSAExportSessionKey, reached with the Ex record's bytes as they are.
SKF_API ULONG SKF_RSAExportSessionKeyEx(HCONTAINER hContainer, ULONG ulAlgId,
                                        RSAPUBLICKEYBLOBEX* pPubKey, BYTE* pbData,
                                        ULONG* pulDataLen, HANDLE* phSessionKey) {
  return pemberx::HandleFrame<KivContainer>(kRSAExportSessionKeyEx, hContainer,
                                            [&](KivContainer& c) {
    return Kiv_RSAExportSessionKey(c, ulAlgId, BytesOf(pPubKey), pbData, pulDataLen,
                                   reinterpret_cast<KivSessionKey**>(phSessionKey));
  });
}

// Both external-key operations resolve hDev but take the key from the caller's record. The input
// and output buffers pass as given.
SKF_API ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOBEX* pRSAPubKeyBlob,
                                        BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                        ULONG* pulOutputLen) {
  return pemberx::HandleFrame<KivDevice>(kExtRSAPubKeyOperation, hDev, [&](KivDevice& device) {
    return Kiv_ExtRSAPubKeyOperation(device, BytesOf(pRSAPubKeyBlob), pbInput, ulInputLen,
                                     pbOutput, pulOutputLen);
  });
}

SKF_API ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOBEX* pRSAPriKeyBlob,
                                        BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                        ULONG* pulOutputLen) {
  return pemberx::HandleFrame<KivDevice>(kExtRSAPriKeyOperation, hDev, [&](KivDevice& device) {
    return Kiv_ExtRSAPriKeyOperation(device, BytesOf(pRSAPriKeyBlob), pbInput, ulInputLen,
                                     pbOutput, pulOutputLen);
  });
}

// Resolves the container and passes ulKeySpec and the buffers to Kiv_RSAPriDecrypt.
SKF_API ULONG SKF_IntRSAPriKeyOperation(HCONTAINER hContainer, ULONG ulKeySpec, BYTE* pbInput,
                                        ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
  return pemberx::HandleFrame<KivContainer>(kIntRSAPriKeyOperation, hContainer,
                                            [&](KivContainer& c) {
    return Kiv_RSAPriDecrypt(c, ulKeySpec, pbInput, ulInputLen, pbOutput, pulOutputLen);
  });
}

}  // extern "C"
