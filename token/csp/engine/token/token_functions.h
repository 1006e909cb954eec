// The token functions: the engine's only way to the token. Each wraps one
// SKF function, or a short fixed sequence, logs its steps (source unit
// "KivCspHelp_Dev") and returns the SKF result unchanged. Two talk to the
// user through the dialog library: the token choice and the PIN entry.
#pragma once

#include "skf/skf.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dornfel {

// Simple wrappers: the arguments of their SKF function, in its order.
ULONG KivCspHelp_ReleaseDevHandle(DEVHANDLE device);
ULONG KivCspHelp_CreateContainer(HAPPLICATION application, const char* name, HCONTAINER* container);
ULONG KivCspHelp_DelContainer(HAPPLICATION application, const char* name);
ULONG KivCspHelp_OpenContainer(HAPPLICATION application, const char* name, HCONTAINER* container);
ULONG KivCspHelp_CloseContainer(HCONTAINER container);
// *size is the capacity of `list` (NULL: only the length).
ULONG KivCspHelp_EnumContainer(HAPPLICATION application, char* list, ULONG* size);
ULONG KivCspHelp_GenRandom(DEVHANDLE device, BYTE* buffer, ULONG length);
ULONG KivCspHelp_ExportPublicKey(HCONTAINER container, BOOL signingKey, BYTE* blob, ULONG* length);
ULONG KivCspHelp_ImportCert(HCONTAINER container, BOOL signingCert, BYTE* cert, ULONG length);
ULONG KivCspHelp_ExportCert(HCONTAINER container, BOOL signingCert, BYTE* cert, ULONG* length);
ULONG KivCspHelp_ExtRSAPubKeyOperation(DEVHANDLE device, RSAPUBLICKEYBLOBEX* key, BYTE* input,
                                       ULONG length, BYTE* output, ULONG* outputLength);
ULONG KivCspHelp_RSAPriKeyOperation(HCONTAINER container, BOOL signingKey, BYTE* input,
                                    ULONG length, BYTE* output, ULONG* outputLength);
ULONG KivCspHelp_ExtECCEncrypt(DEVHANDLE device, ECCPUBLICKEYBLOB* key, BYTE* plain,
                               ULONG length, ECCCIPHERBLOB* cipher);
ULONG KivCspHelp_ECCDecrypt(HCONTAINER container, BOOL signingKey, ECCCIPHERBLOB* cipher,
                            BYTE* plain, ULONG* length);
ULONG KivCspHelp_RSAVerify(DEVHANDLE device, RSAPUBLICKEYBLOBEX* key, BYTE* data, ULONG length,
                           BYTE* signature, ULONG signatureLength);
ULONG KivCspHelp_SM2SignData(HCONTAINER container, BYTE* digest, ULONG length,
                             ECCSIGNATUREBLOB* signature);
ULONG KivCspHelp_SM2Verify(DEVHANDLE device, ECCPUBLICKEYBLOB* key, BYTE* digest, ULONG length,
                           ECCSIGNATUREBLOB* signature);

// Wrappers that reorder or fix arguments.
ULONG KivCspHelp_GenRSAKeyPair(HCONTAINER container, BOOL signingKey, ULONG bits,
                               RSAPUBLICKEYBLOBEX* key);
ULONG KivCspHelp_GenSM2KeyPair(HCONTAINER container, BOOL signingKey, ECCPUBLICKEYBLOB* key);
ULONG KivCspHelp_RSASignData(HCONTAINER container, BOOL signingKey, BYTE* input, ULONG length,
                             BYTE* output, ULONG* outputLength);
// Into the container's exchange key slot.
ULONG KivCspHelp_ImportRSAKeypair(HCONTAINER container, const RSAPRIVATEKEYBLOBEX& key);
ULONG KivCspHelp_OpenApp(DEVHANDLE device, HAPPLICATION* application);
ULONG KivCspHelp_CloseApp(HAPPLICATION application);

// Lists the tokens (the list sized by a length query first) and connects
// one: the only one without a dialog, else the user's choice among the
// first 16. None: SAR_DEVICE_REMOVED.
ULONG KivCspHelp_GetDevHandle(DEVHANDLE* device);
// SAR_NOTINITIALIZEERR for a token whose label is empty.
ULONG KivCspHelp_CheckDevFormat(DEVHANDLE device);
// Asks for the user PIN and verifies it as long as the user wants to try
// again. SAR_PIN_LOCKED only for a locked PIN or no try left.
ULONG KivCspHelp_VerifyPin(HAPPLICATION application);

// One-part or piecewise symmetric ciphering on the token with a key loaded
// for the call (padding type 0). `output` is the capacity; *outputLength
// receives the bytes written. The key is closed on every path.
ULONG KivCspHelp_SymmEncrypt(DEVHANDLE device, const BYTE* key, ULONG algorithm,
                             std::span<const BYTE> iv, std::span<const BYTE> data,
                             std::span<BYTE> output, ULONG* outputLength);
ULONG KivCspHelp_SymmDecrypt(DEVHANDLE device, const BYTE* key, ULONG algorithm,
                             std::span<const BYTE> iv, std::span<const BYTE> data,
                             std::span<BYTE> output, ULONG* outputLength);

// A token step that the token may refuse until the user PIN is verified
// (SAR_USER_NOT_LOGGED_IN, SAR_SECURITY_STATE_ERR): then the PIN is asked
// for and the step runs once more.
template <typename Step>
ULONG WithPinRetry(HAPPLICATION application, Step step) {
  ULONG result = step();
  if (result == SAR_USER_NOT_LOGGED_IN || result == SAR_SECURITY_STATE_ERR) {
    result = KivCspHelp_VerifyPin(application);
    if (result == SAR_OK) result = step();
  }
  return result;
}

// The name list of SKF_EnumDev / SKF_EnumContainer: NUL-ended names, a
// second NUL ends the list; within `size` bytes only.
std::vector<std::string> SplitNameList(std::span<const char> list);

}  // namespace dornfel
