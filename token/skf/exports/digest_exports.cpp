// The digest and MAC exports: each a frame over one Kiv_ operation.
#include "digest_ops.h"
#include "frame.h"
#include "key_records.h"

using pemberx::ExportNames;

namespace {
// Each triple gives three names: the export name that starts its log lines, the handle parameter
// named when the handle is refused, and the operation named in the error line when the result is
// not SAR_OK. DigestInit is keyed by the device and MacInit by a session key; the others are keyed
// by the hash or MAC handle those create.
constexpr ExportNames kDigestInit{"SKF_DigestInit", "hDev", "Kiv_DigestInit"};
constexpr ExportNames kDigest{"SKF_Digest", "hHash", "Kiv_Digest"};
constexpr ExportNames kDigestUpdate{"SKF_DigestUpdate", "hHash", "Kiv_DigestUpdate"};
constexpr ExportNames kDigestFinal{"SKF_DigestFinal", "hHash", "Kiv_DigestFinal"};
constexpr ExportNames kMacInit{"SKF_MacInit", "hKey", "Kiv_MacInit"};
constexpr ExportNames kMac{"SKF_Mac", "hMac", "Kiv_Mac"};
constexpr ExportNames kMacUpdate{"SKF_MacUpdate", "hMac", "Kiv_MacUpdate"};
constexpr ExportNames kMacFinal{"SKF_MacFinal", "hMac", "Kiv_MacFinal"};

// The records reach the operations only as raw bytes, so a size that differs from the one
// key_records expects stops the build rather than letting an operation misread the record.
static_assert(sizeof(ECCPUBLICKEYBLOB) == pemberx::records::kEccPublicKeyBlobSize);
static_assert(sizeof(BLOCKCIPHERPARAM) == pemberx::records::kBlockCipherParamSize);
}  // namespace

extern "C" {

// The new hash record comes back through phHash as a KivHash*, a kind SKF_CloseHandle frees. A
// null or invalid hDev returns SAR_INVALIDHANDLEERR before Kiv_DigestInit runs.
SKF_API ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                             unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash) {
  return pemberx::HandleFrame<KivDevice>(kDigestInit, hDev, [&](KivDevice& device) {
    return Kiv_DigestInit(device, ulAlgID, reinterpret_cast<const std::uint8_t*>(pPubKey), pucID,
                          ulIDLen, reinterpret_cast<KivHash**>(phHash));
  });
}

SKF_API ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                         ULONG* pulHashLen) {
  return pemberx::HandleFrame<KivHash>(kDigest, hHash, [&](KivHash& hash) {
    return Kiv_Digest(hash, pbData, ulDataLen, pbHashData, pulHashLen);
  });
}

// Every Update, Final or one-shot call resolves hHash anew, so a hash closed in between is refused
// with SAR_INVALIDHANDLEERR rather than reached.
SKF_API ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return pemberx::HandleFrame<KivHash>(kDigestUpdate, hHash, [&](KivHash& hash) {
    return Kiv_DigestUpdate(hash, pbData, ulDataLen);
  });
}

SKF_API ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  return pemberx::HandleFrame<KivHash>(kDigestFinal, hHash, [&](KivHash& hash) {
    return Kiv_DigestFinal(hash, pHashData, pulHashLen);
  });
}

// MacInit resolves hKey as a KivSessionKey and hands the MAC parameters over as their bytes, whose
// size is checked above. The MAC record comes back through phMac as a KivMac*.
SKF_API ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  return pemberx::HandleFrame<KivSessionKey>(kMacInit, hKey, [&](KivSessionKey& key) {
    return Kiv_MacInit(key, reinterpret_cast<const std::uint8_t*>(pMacParam),
                       reinterpret_cast<KivMac**>(phMac));
  });
}

SKF_API ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                      ULONG* pulMacLen) {
  return pemberx::HandleFrame<KivMac>(kMac, hMac, [&](KivMac& mac) {
    return Kiv_Mac(mac, pbData, ulDataLen, pbMacData, pulMacLen);
  });
}

SKF_API ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
  return pemberx::HandleFrame<KivMac>(kMacUpdate, hMac, [&](KivMac& mac) {
    return Kiv_MacUpdate(mac, pbData, ulDataLen);
  });
}

SKF_API ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  return pemberx::HandleFrame<KivMac>(kMacFinal, hMac, [&](KivMac& mac) {
    return Kiv_MacFinal(mac, pbMacData, pulMacDataLen);
  });
}

}  // extern "C"
