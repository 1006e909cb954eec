// The token functions.
#include "token_functions.h"

#include "bound_libraries.h"
#include "engine_log.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace dornfel {
namespace {

// Unit name stamped on every log line this file writes through Debug and Error.
constexpr char kUnit[] = "KivCspHelp_Dev";
// The only application the helpers open; KivCspHelp_OpenApp passes it to SKF_OpenApplication.
constexpr char kApplicationName[] = "VELK_APP";
// With more tokens than this, only the first 16 names in the device list are offered in the
// selection dialog.
constexpr std::size_t kMaxOfferedTokens = 16;
constexpr std::size_t kPinBufferSize = 64;
// Inputs up to this many bytes go to the token in one call; longer inputs are sent in pieces of
// this size.
constexpr std::size_t kPieceSize = 2048;
// Longer IVs are refused before they are copied into the block cipher parameters.
constexpr std::size_t kMaxIvLength = 32;

void Debug(int line, std::string_view message, std::uint32_t value = 0) {
  EngineLog(kLogDebug, kUnit, line, message, value);
}
void Error(int line, std::string_view message, std::uint32_t value) {
  EngineLog(kLogError, kUnit, line, message, value);
}

// One SKF call with the simple wrappers' lines around it.
template <typename Fn, typename... A>
ULONG Wrapped(int line, const char* name, const char* skfName, Fn SkfFunctions::*member,
              A&&... args) {
  // Logs a begin line, then either an error line naming the SKF function with its code, or an end
  // line; the SKF result is returned unchanged.
  Debug(line, std::string(name) + " begin");
  const ULONG result = CallSkf(member, std::forward<A>(args)...);
  if (result != SAR_OK) {
    Error(line, std::string(name) + "-->" + skfName, result);
    return result;
  }
  Debug(line, std::string(name) + " end");
  return SAR_OK;
}

// The PIN buffer, wiped when it goes.
class PinBuffer {
 public:
  PinBuffer() = default;
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;
  // Wiping in the destructor covers every return out of KivCspHelp_VerifyPin, including the early
  // ones.
  ~PinBuffer() { Wipe(); }
  BYTE* data() { return bytes_.data(); }
  char* text() { return reinterpret_cast<char*>(bytes_.data()); }
  void Wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  // Keeps the text terminated whatever the dialog wrote.
  void Terminate() { bytes_.back() = 0; }

 private:
  // One byte past kPinBufferSize, so Terminate always has a last byte to zero.
  std::array<BYTE, kPinBufferSize + 1> bytes_{};
};

// A session key loaded for one cipher call, closed on every path.
class SessionKey {
 public:
  SessionKey() = default;
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  // Closes only a handle that is still open; Close clears the handle, so a key closed explicitly
  // is not closed a second time.
  ~SessionKey() {
    if (handle_ != nullptr) CallSkf(&SkfFunctions::CloseHandle, handle_);
  }
  HANDLE* out() { return &handle_; }
  HANDLE get() const { return handle_; }
  // Closes now; the SKF result.
  ULONG Close() {
    const ULONG result = CallSkf(&SkfFunctions::CloseHandle, handle_);
    handle_ = nullptr;
    return result;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The four SKF steps of one direction and their error texts, so that Symmetric serves encryption
// and decryption alike.
struct CipherSteps {
  const char* name;
  // All four members use the encrypt functions' types, so the decrypt functions assigned in
  // kDecrypt must have the same signatures or the code does not compile.
  decltype(&SKF_EncryptInit) SkfFunctions::*init;
  decltype(&SKF_Encrypt) SkfFunctions::*once;
  decltype(&SKF_EncryptUpdate) SkfFunctions::*update;
  decltype(&SKF_EncryptFinal) SkfFunctions::*final;
  const char* initLine;
  const char* onceLine;
  const char* updateLine;
  const char* finalLine;
};

const CipherSteps kEncrypt{"KivCspHelp_SymmEncrypt",
                           &SkfFunctions::EncryptInit,
                           &SkfFunctions::Encrypt,
                           &SkfFunctions::EncryptUpdate,
                           &SkfFunctions::EncryptFinal,
                           "KivCspHelp_SymmEncrypt-->SKF_EncryptInit()",
                           "KivCspHelp_SymmEncrypt-->SKF_Encrypt()",
                           "KivCspHelp_SymmEncrypt-->SKF_EncryptUpdate()",
                           "KivCspHelp_SymmEncrypt-->SKF_EncryptFinal()"};
const CipherSteps kDecrypt{"KivCspHelp_SymmDecrypt",
                           &SkfFunctions::DecryptInit,
                           &SkfFunctions::Decrypt,
                           &SkfFunctions::DecryptUpdate,
                           &SkfFunctions::DecryptFinal,
                           "KivCspHelp_SymmDecrypt-->SKF_DecryptInit()",
                           "KivCspHelp_SymmDecrypt-->SKF_Decrypt()",
                           "KivCspHelp_SymmDecrypt-->SKF_DecryptUpdate()",
                           "KivCspHelp_SymmDecrypt-->SKF_DecryptFinal()"};

// Checks the IV, the pointers and the output room before touching the token, then loads the key as
// a session key, initialises the cipher, runs it in one call or in pieces, and closes the key. Any
// failure after the pointer check returns its code with *outputLength left at 0.
ULONG Symmetric(const CipherSteps& steps, DEVHANDLE device, const BYTE* key, ULONG algorithm,
                std::span<const BYTE> iv, std::span<const BYTE> data, std::span<BYTE> output,
                ULONG* outputLength) {
  const std::string name = steps.name;
  // Checked first, so an overlong IV is logged with its length even when other arguments are also
  // bad.
  if (iv.size() > kMaxIvLength) {
    Error(__LINE__, name + "-->ulIVLen", static_cast<std::uint32_t>(iv.size()));
    return SAR_INVALIDPARAMERR;
  }
  if (outputLength == nullptr || key == nullptr) return SAR_INVALIDPARAMERR;
  *outputLength = 0;
  // Whole blocks without padding: the output is as long as the input.
  if (output.size() < data.size()) {
    Error(__LINE__, name + "-->output", static_cast<std::uint32_t>(output.size()));
    return SAR_BUFFER_TOO_SMALL;
  }
  Debug(__LINE__, name + "-->ulAlgID", algorithm);
  // Declared before SetSymmKey so that every return below closes the key through the destructor.
  SessionKey session;
  ULONG result = CallSkf(&SkfFunctions::SetSymmKey, device, const_cast<BYTE*>(key), algorithm,
                         session.out());
  if (result != SAR_OK) {
    Error(__LINE__, name + "-->SKF_SetSymmKey()", result);
    return result;
  }
  // Zero-initialised, so an empty IV leaves the IV bytes zero; PaddingType 0 asks for no padding,
  // which is where the whole-block rule above comes from.
  BLOCKCIPHERPARAM parameters{};
  if (!iv.empty()) std::memcpy(parameters.IV, iv.data(), iv.size());
  parameters.IVLen = static_cast<ULONG>(iv.size());
  parameters.PaddingType = 0;
  parameters.FeedBitLen = 0;
  result = CallSkf(steps.init, session.get(), parameters);
  if (result != SAR_OK) {
    Error(__LINE__, steps.initLine, result);
    return result;
  }
  Debug(__LINE__, name + "->data", static_cast<std::uint32_t>(data.size()));
  BYTE* in = const_cast<BYTE*>(data.data());
  // Example: 2048 bytes take one call, while 5008 bytes take updates of 2048, 2048 and 912 bytes,
  // then a final.
  if (data.size() <= kPieceSize) {
    ULONG length = static_cast<ULONG>(output.size());
    result = CallSkf(steps.once, session.get(), in, static_cast<ULONG>(data.size()),
                     output.data(), &length);
    if (result != SAR_OK) {
      Error(__LINE__, steps.onceLine, result);
      return result;
    }
    *outputLength = std::min<ULONG>(length, static_cast<ULONG>(output.size()));
  } else {
    std::size_t written = 0;
    for (std::size_t at = 0; at < data.size(); at += kPieceSize) {
      const std::size_t piece = std::min(kPieceSize, data.size() - at);
      // Each update gets only the room left after what earlier pieces wrote.
      ULONG length = static_cast<ULONG>(output.size() - written);
      result = CallSkf(steps.update, session.get(), in + at, static_cast<ULONG>(piece),
                       output.data() + written, &length);
      if (result != SAR_OK) {
        Error(__LINE__, steps.updateLine, result);
        return result;
      }
      // Clamped as well, so the next piece's offset cannot pass the end of output.
      written += std::min<std::size_t>(length, output.size() - written);
    }
    ULONG length = static_cast<ULONG>(output.size() - written);
    result = CallSkf(steps.final, session.get(), output.data() + written, &length);
    if (result != SAR_OK) {
      Error(__LINE__, steps.finalLine, result);
      return result;
    }
    written += std::min<std::size_t>(length, output.size() - written);
    *outputLength = static_cast<ULONG>(written);
  }
  // Closed here rather than by the destructor so that a failing close is logged and returned; the
  // handle is cleared afterwards.
  result = session.Close();
  if (result != SAR_OK) {
    Error(__LINE__, name + "-->SKF_CloseHandle()", result);
    return result;
  }
  return SAR_OK;
}

}  // namespace

// Each name runs from the current position to the next NUL or to the end of the span, so a last
// name without its NUL is still kept; a zero-length name or the end of the span stops the loop.
// Example: A, NUL, Bee, NUL, NUL gives A and Bee.
std::vector<std::string> SplitNameList(std::span<const char> list) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < list.size()) {
    const auto end = std::find(list.begin() + at, list.end(), '\0');
    const std::size_t length = static_cast<std::size_t>(end - (list.begin() + at));
    if (length == 0) break;  // a NUL right after a name's NUL ends the list
    names.emplace_back(list.data() + at, length);
    // Skips the name and its NUL; for a name cut off by the end of the span, this moves past
    // list.size() and ends the loop.
    at += length + 1;
  }
  return names;
}

// __LINE__ expands at the use site, so log lines carry the caller's line; the SKF name is built by
// pasting "SKF_" onto the member name.
#define DORNFEL_WRAP(name, skf, ...) \
  Wrapped(__LINE__, #name, "SKF_" #skf, &SkfFunctions::skf, __VA_ARGS__)

ULONG KivCspHelp_ReleaseDevHandle(DEVHANDLE device) {
  return DORNFEL_WRAP(KivCspHelp_ReleaseDevHandle, DisConnectDev, device);
}
ULONG KivCspHelp_CreateContainer(HAPPLICATION application, const char* name,
                                 HCONTAINER* container) {
  return DORNFEL_WRAP(KivCspHelp_CreateContainer, CreateContainer, application,
                      const_cast<char*>(name), container);
}
ULONG KivCspHelp_DelContainer(HAPPLICATION application, const char* name) {
  return DORNFEL_WRAP(KivCspHelp_DelContainer, DeleteContainer, application,
                      const_cast<char*>(name));
}
ULONG KivCspHelp_OpenContainer(HAPPLICATION application, const char* name, HCONTAINER* container) {
  return DORNFEL_WRAP(KivCspHelp_OpenContainer, OpenContainer, application,
                      const_cast<char*>(name), container);
}
ULONG KivCspHelp_CloseContainer(HCONTAINER container) {
  return DORNFEL_WRAP(KivCspHelp_CloseContainer, CloseContainer, container);
}
ULONG KivCspHelp_EnumContainer(HAPPLICATION application, char* list, ULONG* size) {
  return DORNFEL_WRAP(KivCspHelp_EnumContainer, EnumContainer, application, list, size);
}
ULONG KivCspHelp_GenRandom(DEVHANDLE device, BYTE* buffer, ULONG length) {
  return DORNFEL_WRAP(KivCspHelp_GenRandom, GenRandom, device, buffer, length);
}
ULONG KivCspHelp_ExportPublicKey(HCONTAINER container, BOOL signingKey, BYTE* blob,
                                 ULONG* length) {
  return DORNFEL_WRAP(KivCspHelp_ExportPublicKey, ExportPublicKeyEx, container, signingKey, blob,
                      length);
}
ULONG KivCspHelp_ImportCert(HCONTAINER container, BOOL signingCert, BYTE* cert, ULONG length) {
  return DORNFEL_WRAP(KivCspHelp_ImportCert, ImportCertificate, container, signingCert, cert,
                      length);
}
ULONG KivCspHelp_ExportCert(HCONTAINER container, BOOL signingCert, BYTE* cert, ULONG* length) {
  return DORNFEL_WRAP(KivCspHelp_ExportCert, ExportCertificate, container, signingCert, cert,
                      length);
}
ULONG KivCspHelp_ExtRSAPubKeyOperation(DEVHANDLE device, RSAPUBLICKEYBLOBEX* key, BYTE* input,
                                       ULONG length, BYTE* output, ULONG* outputLength) {
  return DORNFEL_WRAP(KivCspHelp_ExtRSAPubKeyOperation, ExtRSAPubKeyOperation, device, key, input,
                      length, output, outputLength);
}
ULONG KivCspHelp_RSAPriKeyOperation(HCONTAINER container, BOOL signingKey, BYTE* input,
                                    ULONG length, BYTE* output, ULONG* outputLength) {
  return DORNFEL_WRAP(KivCspHelp_RSAPriKeyOperation, IntRSAPriKeyOperation, container,
                      static_cast<ULONG>(signingKey), input, length, output, outputLength);
}
ULONG KivCspHelp_ExtECCEncrypt(DEVHANDLE device, ECCPUBLICKEYBLOB* key, BYTE* plain,
                               ULONG length, ECCCIPHERBLOB* cipher) {
  return DORNFEL_WRAP(KivCspHelp_ExtECCEncrypt, ExtECCEncrypt, device, key, plain, length, cipher);
}
ULONG KivCspHelp_ECCDecrypt(HCONTAINER container, BOOL signingKey, ECCCIPHERBLOB* cipher,
                            BYTE* plain, ULONG* length) {
  return DORNFEL_WRAP(KivCspHelp_ECCDecrypt, IntECCDecrypt, container,
                      static_cast<ULONG>(signingKey), cipher, plain, length);
}
ULONG KivCspHelp_RSAVerify(DEVHANDLE device, RSAPUBLICKEYBLOBEX* key, BYTE* data, ULONG length,
                           BYTE* signature, ULONG signatureLength) {
  return DORNFEL_WRAP(KivCspHelp_RSAVerify, RSAVerifyEx, device, key, data, length, signature,
                      signatureLength);
}
ULONG KivCspHelp_SM2SignData(HCONTAINER container, BYTE* digest, ULONG length,
                             ECCSIGNATUREBLOB* signature) {
  // No begin line for this one.
  const ULONG result = CallSkf(&SkfFunctions::ECCSignData, container, digest, length, signature);
  if (result != SAR_OK) {
    Error(__LINE__, "KivCspHelp_SM2SignData-->SKF_ECCSignData", result);
    return result;
  }
  Debug(__LINE__, "KivCspHelp_SM2SignData end");
  return SAR_OK;
}
ULONG KivCspHelp_SM2Verify(DEVHANDLE device, ECCPUBLICKEYBLOB* key, BYTE* digest, ULONG length,
                           ECCSIGNATUREBLOB* signature) {
  return DORNFEL_WRAP(KivCspHelp_SM2Verify, ECCVerify, device, key, digest, length, signature);
}
ULONG KivCspHelp_GenRSAKeyPair(HCONTAINER container, BOOL signingKey, ULONG bits,
                               RSAPUBLICKEYBLOBEX* key) {
  // The bit length is passed before the signing flag, the reverse of this helper's own parameter
  // order.
  return DORNFEL_WRAP(KivCspHelp_GenRSAKeyPair, GenRSAKeyPairEx, container, bits,
                      static_cast<ULONG>(signingKey), key);
}
ULONG KivCspHelp_GenSM2KeyPair(HCONTAINER container, BOOL signingKey, ECCPUBLICKEYBLOB* key) {
  // The algorithm is fixed at SGD_SM2_1 for every SM2 pair generated here.
  return DORNFEL_WRAP(KivCspHelp_GenSM2KeyPair, GenECCKeyPairEx, container, SGD_SM2_1,
                      static_cast<ULONG>(signingKey), key);
}
ULONG KivCspHelp_RSASignData(HCONTAINER container, BOOL signingKey, BYTE* input, ULONG length,
                             BYTE* output, ULONG* outputLength) {
  // The same SKF call as KivCspHelp_RSAPriKeyOperation; only the names in the log lines differ.
  return DORNFEL_WRAP(KivCspHelp_RSASignData, IntRSAPriKeyOperation, container,
                      static_cast<ULONG>(signingKey), input, length, output, outputLength);
}
ULONG KivCspHelp_ImportRSAKeypair(HCONTAINER container, const RSAPRIVATEKEYBLOBEX& key) {
  return DORNFEL_WRAP(KivCspHelp_ImportRSAKeypair, ImportRSAKeyPairEx, container, ULONG{0}, key);
}
ULONG KivCspHelp_OpenApp(DEVHANDLE device, HAPPLICATION* application) {
  return DORNFEL_WRAP(KivCspHelp_OpenApp, OpenApplication, device,
                      const_cast<char*>(kApplicationName), application);
}
ULONG KivCspHelp_CloseApp(HAPPLICATION application) {
  return DORNFEL_WRAP(KivCspHelp_CloseApp, CloseApplication, application);
}

// Lists the readers, connects at once when there is only one, and asks the user to choose through
// the selection dialog when there are several. A failure at any step is logged and its code
// returned, with *device written only by the final connect.
ULONG KivCspHelp_GetDevHandle(DEVHANDLE* device) {
  Debug(__LINE__, "KivCspHelp_GetDevHandle begin");
  // The list is sized by asking first; it may grow between the two calls.
  std::vector<char> list;
  ULONG size = 0;
  // A null buffer asks only for the size the list needs.
  ULONG result = CallSkf(&SkfFunctions::EnumDev, TRUE, static_cast<char*>(nullptr), &size);
  for (int round = 0; result == SAR_OK && round < 4; ++round) {
    list.assign(size, '\0');
    // A zero size passes a null buffer rather than an empty vector's data pointer.
    result = CallSkf(&SkfFunctions::EnumDev, TRUE, list.empty() ? nullptr : list.data(), &size);
    if (result != SAR_BUFFER_TOO_SMALL) break;
  }
  if (result != SAR_OK) {
    Error(__LINE__, "KivCspHelp_GetDevHandle->SKF_EnumDev", result);
    return result;
  }
  const std::vector<std::string> names =
      SplitNameList(std::span<const char>(list.data(), std::min<std::size_t>(size, list.size())));
  if (names.empty()) {
    EngineLog(kLogWarn, kUnit, __LINE__, "KivCspHelp_GetDevHandle->no dev", 0);
    // No readers at all is reported as a removed device, not as an enumeration failure.
    return SAR_DEVICE_REMOVED;
  }
  std::size_t chosen = 0;
  if (names.size() > 1) {
    // With 20 readers, names 0 to 15 are offered, and an index of 16 or more is refused below as
    // SAR_FAIL.
    std::vector<std::string> offered(names.begin(),
                                     names.begin() + std::min(names.size(), kMaxOfferedTokens));
    std::vector<char*> labels;
    // The label pointers point into offered, which stays alive until after the dialog returns.
    for (std::string& name : offered) labels.push_back(name.data());
    INT32 index = 0;
    result = DialogSelectLabel(labels.data(), static_cast<INT32>(labels.size()), &index);
    // An index outside the list counts as no choice.
    if (result == SAR_OK && (index < 0 || static_cast<std::size_t>(index) >= labels.size()))
      result = SAR_FAIL;
    if (result != SAR_OK) {
      Error(__LINE__, "KivCspHelp_GetDevHandle->KivTokenSelectLabel", result);
      return result;
    }
    // offered is a prefix of names, so the chosen index names the same reader in both lists.
    chosen = static_cast<std::size_t>(index);
  }
  Debug(__LINE__, names[chosen]);
  result = CallSkf(&SkfFunctions::ConnectDev, const_cast<char*>(names[chosen].c_str()), device);
  if (result != SAR_OK) {
    Error(__LINE__, "KivCspHelp_GetDevHandle->SKF_ConnectDev", result);
    return result;
  }
  Debug(__LINE__, "KivCspHelp_GetDevHandle end");
  return SAR_OK;
}

ULONG KivCspHelp_CheckDevFormat(DEVHANDLE device) {
  DEVINFO info{};
  const ULONG result = CallSkf(&SkfFunctions::GetDevInfo, device, &info);
  if (result != SAR_OK) {
    Error(__LINE__, "KivCspHelp_CheckDevFormat-->SKF_GetDevInfo", result);
    return result;
  }
  // A token whose device label is empty counts as not initialised; any other label passes.
  return info.Label[0] == 0 ? SAR_NOTINITIALIZEERR : SAR_OK;
}

// Asks for the PIN and verifies it, looping on a wrong PIN until the status dialog signals a stop;
// a locked PIN, a failed prompt or any other token error ends the loop at once.
ULONG KivCspHelp_VerifyPin(HAPPLICATION application) {
  constexpr INT32 kLockedStatus = 0x63C0;
  for (;;) {
    // A fresh buffer for each round, wiped when the round ends.
    PinBuffer pin;
    INT32 length = 0;
    ULONG result = DialogGetUserPin(pin.data(), &length);
    if (result != SAR_OK) {
      Error(__LINE__, "KivCspHelp_VerifyPin->KivTokenGetUserPin", result);
      return result;
    }
    pin.Terminate();
    ULONG retries = 0;
    result = CallSkf(&SkfFunctions::VerifyPIN, application, ULONG{USER_TYPE}, pin.text(), &retries);
    // Wiped as soon as the token has seen it, before any status dialog opens.
    pin.Wipe();
    if (result == SAR_OK) return SAR_OK;
    // A wrong PIN with no retries left is treated as locked, and both cases return SAR_PIN_LOCKED.
    if (result == SAR_PIN_LOCKED || (result == SAR_PIN_INCORRECT && retries == 0)) {
      DialogPrintStatus(kLockedStatus);
      Error(__LINE__, "KivCspHelp_VerifyPin->ulRetryCnt", result);
      return SAR_PIN_LOCKED;
    }
    if (result != SAR_PIN_INCORRECT) {
      // Not a wrong PIN: the general failure message, and the token's code.
      DialogPrintStatus(0);
      Error(__LINE__, "KivCspHelp_VerifyPin->SKF_VerifyPIN", result);
      return result;
    }
    // The low four bits of the retry count are added to the status: 3 retries give 0x63C3, and 17
    // give 0x63C1. A SAR_OK from the status call ends the loop with SAR_PIN_INCORRECT; any other
    // result asks for the PIN again.
    if (DialogPrintStatus(static_cast<INT32>(kLockedStatus + (retries & 0xF))) == SAR_OK) {
      Error(__LINE__, "KivCspHelp_VerifyPin->SKF_VerifyPIN", result);
      return SAR_PIN_INCORRECT;
    }
    Error(__LINE__, "KivCspHelp_VerifyPin->retry", retries);
  }
}

// Encryption and decryption differ only in the CipherSteps table handed to Symmetric.
ULONG KivCspHelp_SymmEncrypt(DEVHANDLE device, const BYTE* key, ULONG algorithm,
                             std::span<const BYTE> iv, std::span<const BYTE> data,
                             std::span<BYTE> output, ULONG* outputLength) {
  return Symmetric(kEncrypt, device, key, algorithm, iv, data, output, outputLength);
}

ULONG KivCspHelp_SymmDecrypt(DEVHANDLE device, const BYTE* key, ULONG algorithm,
                             std::span<const BYTE> iv, std::span<const BYTE> data,
                             std::span<BYTE> output, ULONG* outputLength) {
  return Symmetric(kDecrypt, device, key, algorithm, iv, data, output, outputLength);
}

}  // namespace dornfel
