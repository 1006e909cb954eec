// skfdemo: the SKF library at work on a token, one small step after another.
// Loads libpemberx.so by path (as the suite's libraries load each other),
// lists the token readers, connects to the first, sends one raw command,
// opens the application "VELK_APP" (creating it after device
// authentication when the token has none), verifies the user PIN, changes
// it and back, creates a container, writes a file and reads it back,
// generates an SM2 key pair in the container, hashes with SM3 and the Z
// value on the token, signs and verifies, imports and exports a certificate,
// makes a session key and enciphers and deciphers with it, and disconnects. Each step prints what it did; the first failure ends the run
// with its SAR code.
//
//   skfdemo [--skf PATH]     default: ../lib/libpemberx.so next to this program
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skf/skf.h"

namespace {

struct LibraryClose {
  // Lets Demo::library close the SKF library automatically when the Demo goes away.
  void operator()(void* handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryClose>;

// The SKF functions the demo calls, bound by name.
struct SkfApi {
  // Each pointer takes the exact type of its declaration in skf.h, so a call with the wrong
  // arguments fails to compile. loadLibrary fills them all or fails.
  decltype(&SKF_EnumDev) EnumDev = nullptr;
  decltype(&SKF_ConnectDev) ConnectDev = nullptr;
  decltype(&SKF_DisConnectDev) DisConnectDev = nullptr;
  decltype(&SKF_Transmit) Transmit = nullptr;
  decltype(&SKF_CreateApplication) CreateApplication = nullptr;
  decltype(&SKF_OpenApplication) OpenApplication = nullptr;
  decltype(&SKF_CloseApplication) CloseApplication = nullptr;
  decltype(&SKF_CreateContainer) CreateContainer = nullptr;
  decltype(&SKF_OpenContainer) OpenContainer = nullptr;
  decltype(&SKF_CloseContainer) CloseContainer = nullptr;
  decltype(&SKF_CreateFile) CreateFile = nullptr;
  decltype(&SKF_WriteFile) WriteFile = nullptr;
  decltype(&SKF_ReadFile) ReadFile = nullptr;
  decltype(&SKF_GenRandom) GenRandom = nullptr;
  decltype(&SKF_DevAuth) DevAuth = nullptr;
  decltype(&SKF_VerifyPIN) VerifyPIN = nullptr;
  decltype(&SKF_ChangePIN) ChangePIN = nullptr;
  decltype(&SKF_GenECCKeyPair) GenECCKeyPair = nullptr;
  decltype(&SKF_DigestInit) DigestInit = nullptr;
  decltype(&SKF_Digest) Digest = nullptr;
  decltype(&SKF_ECCSignData) ECCSignData = nullptr;
  decltype(&SKF_ECCVerify) ECCVerify = nullptr;
  decltype(&SKF_ImportCertificate) ImportCertificate = nullptr;
  decltype(&SKF_ExportCertificate) ExportCertificate = nullptr;
  decltype(&SKF_ECCExportSessionKey) ECCExportSessionKey = nullptr;
  decltype(&SKF_EncryptInit) EncryptInit = nullptr;
  decltype(&SKF_Encrypt) Encrypt = nullptr;
  decltype(&SKF_DecryptInit) DecryptInit = nullptr;
  decltype(&SKF_Decrypt) Decrypt = nullptr;
  decltype(&SKF_CloseHandle) CloseHandle = nullptr;
};

// What the demo makes on the token.
constexpr char kAppName[] = "VELK_APP";
// The admin PIN is used only when the application has to be created. The user PIN is set at
// creation, verified, and restored after the change to kOtherUserPin.
constexpr char kAdminPin[] = "88888888";
constexpr char kUserPin[] = "12345678";
constexpr char kOtherUserPin[] = "87654321";
constexpr char kContainerName[] = "VELK_DEMO";
constexpr char kFileName[] = "demo.txt";
constexpr char kFileText[] = "Written by skfdemo through libpemberx.so.";
// The factory device-authentication key of the tokens.
constexpr std::array<unsigned char, 16> kFactoryDevKey = {'9', '0', '7', '1', '3', '5', '0', '6',
                                                          '2', '4', '0', '8', '1', '7', '3', '5'};

// The state each step hands to the next: the device, application and container handles, the public
// key, and the digest that later steps sign.
struct Demo {
  std::filesystem::path libraryPath;
  Library library;
  SkfApi skf;
  std::vector<std::string> readers;
  DEVHANDLE device = nullptr;
  HAPPLICATION application = nullptr;
  HCONTAINER container = nullptr;
  ECCPUBLICKEYBLOB signingKey{};
  std::vector<BYTE> digest;

  // Copying is removed so only one object ever closes these handles.
  Demo() = default;
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;
  // A run that stops half-way still lets go of the token.
  ~Demo() {
    // Runs before the members are destroyed, so the SKF functions are still loaded here; library
    // is released only afterwards. Handles close innermost first, and a step that already closed
    // one has nulled it.
    if (container != nullptr) skf.CloseContainer(container);
    if (application != nullptr) skf.CloseApplication(application);
    if (device != nullptr) skf.DisConnectDev(device);
  }
};

// A step's result: SAR_OK, or the failing code with a reason.
struct StepResult {
  // SAR_OK means the step succeeded; any other code ends the run, and main prints it in hex with
  // the reason.
  ULONG code = SAR_OK;
  std::string reason;
};
StepResult ok() { return {}; }
StepResult failed(ULONG code, std::string reason) { return {code, std::move(reason)}; }

void printHexLines(std::span<const BYTE> bytes) {
  // Thirty-two bytes per line, each line indented four spaces. For example, 64 bytes print as two
  // lines of 64 hex digits, and an empty span prints only a newline.
  constexpr std::size_t kPerLine = 32;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % kPerLine == 0) std::printf("%s    ", i == 0 ? "" : "\n");
    std::printf("%02X", bytes[i]);
  }
  std::printf("\n");
}

template <class Fn>
bool bind(void* library, const char* name, Fn*& out) {
  // A symbol that is absent gives a null pointer, and the bind reports false.
  out = reinterpret_cast<Fn*>(dlsym(library, name));
  return out != nullptr;
}

StepResult loadLibrary(Demo& d) {
  // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than
  // mid-run. RTLD_LOCAL keeps its symbols out of the global namespace.
  d.library.reset(dlopen(d.libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!d.library) return failed(SAR_FAIL, dlerror());
  void* lib = d.library.get();
  // The || chain stops at the first symbol that is absent, so dlerror describes that lookup.
  if (!bind(lib, "SKF_EnumDev", d.skf.EnumDev) || !bind(lib, "SKF_ConnectDev", d.skf.ConnectDev) ||
      !bind(lib, "SKF_DisConnectDev", d.skf.DisConnectDev) ||
      !bind(lib, "SKF_Transmit", d.skf.Transmit) ||
      !bind(lib, "SKF_CreateApplication", d.skf.CreateApplication) ||
      !bind(lib, "SKF_OpenApplication", d.skf.OpenApplication) ||
      !bind(lib, "SKF_CloseApplication", d.skf.CloseApplication) ||
      !bind(lib, "SKF_CreateContainer", d.skf.CreateContainer) ||
      !bind(lib, "SKF_OpenContainer", d.skf.OpenContainer) ||
      !bind(lib, "SKF_CloseContainer", d.skf.CloseContainer) ||
      !bind(lib, "SKF_CreateFile", d.skf.CreateFile) ||
      !bind(lib, "SKF_WriteFile", d.skf.WriteFile) || !bind(lib, "SKF_ReadFile", d.skf.ReadFile) ||
      !bind(lib, "SKF_GenECCKeyPair", d.skf.GenECCKeyPair) ||
      !bind(lib, "SKF_DigestInit", d.skf.DigestInit) || !bind(lib, "SKF_Digest", d.skf.Digest) ||
      !bind(lib, "SKF_ECCSignData", d.skf.ECCSignData) ||
      !bind(lib, "SKF_ECCVerify", d.skf.ECCVerify) ||
      !bind(lib, "SKF_ImportCertificate", d.skf.ImportCertificate) ||
      !bind(lib, "SKF_ExportCertificate", d.skf.ExportCertificate) ||
      !bind(lib, "SKF_ECCExportSessionKey", d.skf.ECCExportSessionKey) ||
      !bind(lib, "SKF_EncryptInit", d.skf.EncryptInit) || !bind(lib, "SKF_Encrypt", d.skf.Encrypt) ||
      !bind(lib, "SKF_DecryptInit", d.skf.DecryptInit) || !bind(lib, "SKF_Decrypt", d.skf.Decrypt) ||
      !bind(lib, "SKF_CloseHandle", d.skf.CloseHandle) ||
      !bind(lib, "SKF_GenRandom", d.skf.GenRandom) || !bind(lib, "SKF_DevAuth", d.skf.DevAuth) ||
      !bind(lib, "SKF_VerifyPIN", d.skf.VerifyPIN) || !bind(lib, "SKF_ChangePIN", d.skf.ChangePIN)) {
    return failed(SAR_FAIL, dlerror());
  }
  std::printf("    loaded %s\n", d.libraryPath.c_str());
  return ok();
}

StepResult listTokens(Demo& d) {
  // First call with a null buffer asks only for the size of the name list.
  ULONG size = 0;
  if (const ULONG rv = d.skf.EnumDev(TRUE, nullptr, &size); rv != SAR_OK) {
    return failed(rv, "asking for the list length");
  }
  // Two extra zero bytes keep the list terminated by an empty name even if the library writes
  // exactly size bytes. With a size of 0, the loop stops at once, and the empty reader list fails
  // the step.
  std::vector<char> names(size + 2, '\0');
  if (const ULONG rv = d.skf.EnumDev(TRUE, names.data(), &size); rv != SAR_OK) {
    return failed(rv, "reading the list");
  }
  // The names are packed one after another, each ending in a zero byte, and a zero byte in place
  // of a name ends the list.
  for (const char* p = names.data(); *p != '\0'; p += std::string_view(p).size() + 1) {
    d.readers.emplace_back(p);
    std::printf("    token reader: %s\n", p);
  }
  if (d.readers.empty()) return failed(SAR_FAIL, "no token reader");
  return ok();
}

StepResult connectFirst(Demo& d) {
  // A copy, because ConnectDev takes a non-const char*. The other steps copy their names and PINs
  // into strings for the same reason.
  std::string name = d.readers.front();
  if (const ULONG rv = d.skf.ConnectDev(name.data(), &d.device); rv != SAR_OK) {
    // Cleared so the Demo destructor does not disconnect a handle that was never opened.
    d.device = nullptr;
    return failed(rv, "connecting to " + name);
  }
  std::printf("    connected to %s\n", name.c_str());
  return ok();
}

StepResult getDeviceInfo(Demo& d) {
  BYTE command[] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
  // Room for the largest reply the demo allows plus the two status bytes, which the printing below
  // reads right after the data.
  std::vector<BYTE> answer(16384 + 2);
  ULONG length = static_cast<ULONG>(answer.size());
  std::printf("    command: 80 04 00 00 00 00 00 (GET DEVICE INFO)\n");
  const ULONG rv = d.skf.Transmit(d.device, command, sizeof command, answer.data(), &length);
  // The status word is printed only when the returned length leaves both status bytes inside the
  // buffer. It is printed even when the call fails, before the failure is reported.
  if (length + 2 <= answer.size()) {
    std::printf("    answer: %u data bytes, status word %02X%02X\n", length, answer[length],
                answer[length + 1]);
    printHexLines(std::span(answer).first(length));
  }
  if (rv != SAR_OK) return failed(rv, "the card refused the command");
  return ok();
}

// The 16-byte cryptogram of a device authentication: the challenge,
// zero-padded to one block, SM4-ECB under the device key.
std::array<BYTE, 16> authCryptogram(std::span<const BYTE> challenge) {
  // The 8-byte challenge fills the first half of the block, and the rest stays zero.
  std::array<BYTE, 16> block{};
  std::memcpy(block.data(), challenge.data(), std::min<std::size_t>(challenge.size(), 16));
  std::array<BYTE, 16> out{};
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // If the context cannot be made or set up, out stays all zero bytes, and SKF_DevAuth receives
  // that.
  if (ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, kFactoryDevKey.data(), nullptr) == 1) {
    // Padding is off so one 16-byte block enciphers to exactly 16 bytes with no extra block; the
    // final call is not needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), static_cast<int>(block.size()));
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Device authentication with the factory key (SKF_GenRandom, SKF_DevAuth).
StepResult deviceAuthentication(Demo& d) {
  std::array<BYTE, 8> challenge{};
  // The 8 random bytes from the token are the challenge it then expects back enciphered under the
  // device key.
  if (const ULONG rv = d.skf.GenRandom(d.device, challenge.data(), 8); rv != SAR_OK) {
    return failed(rv, "asking for a challenge (SKF_GenRandom)");
  }
  std::array<BYTE, 16> cryptogram = authCryptogram(challenge);
  if (const ULONG rv = d.skf.DevAuth(d.device, cryptogram.data(), 16); rv != SAR_OK) {
    return failed(rv, "device authentication (SKF_DevAuth)");
  }
  std::printf("    device authenticated (SKF_GenRandom, SKF_DevAuth)\n");
  return ok();
}

StepResult openOrCreateApplication(Demo& d) {
  std::string name = kAppName;
  // Opening comes first, so a token prepared by an earlier run needs no device authentication.
  const ULONG opened = d.skf.OpenApplication(d.device, name.data(), &d.application);
  if (opened == SAR_OK) {
    std::printf("    opened the application %s (SKF_OpenApplication)\n", kAppName);
    return ok();
  }
  d.application = nullptr;
  // Only a missing application leads to creation; any other error ends the step.
  if (opened != SAR_APPLICATION_NOT_EXISTS) return failed(opened, "opening the application");
  std::printf("    the token has no application %s yet; creating needs device authentication\n",
              kAppName);
  if (StepResult auth = deviceAuthentication(d); auth.code != SAR_OK) return auth;
  std::string admin = kAdminPin, user = kUserPin;
  // Sets both admin and user PINs with 15 tries each. SECURE_USER_ACCOUNT is the right needed to
  // create files and containers under the application.
  if (const ULONG rv = d.skf.CreateApplication(d.device, name.data(), admin.data(), 15, user.data(),
                                               15, SECURE_USER_ACCOUNT, &d.application);
      rv != SAR_OK) {
    d.application = nullptr;
    return failed(rv, "creating the application");
  }
  std::printf("    created and opened the application %s (SKF_CreateApplication)\n", kAppName);
  return ok();
}

StepResult verifyUserPin(Demo& d) {
  std::string pin = kUserPin;
  ULONG retries = 0;
  // The user PIN must be verified for the PIN change and for the container, file and key steps
  // after it. The retry count is not used.
  if (const ULONG rv = d.skf.VerifyPIN(d.application, USER_TYPE, pin.data(), &retries); rv != SAR_OK) {
    return failed(rv, "verifying the user PIN");
  }
  std::printf("    user PIN verified (SKF_VerifyPIN)\n");
  return ok();
}

StepResult changeUserPinAndBack(Demo& d) {
  std::string current = kUserPin, other = kOtherUserPin;
  ULONG retries = 0;
  // The second change restores the original PIN, so the next run can verify with kUserPin again.
  if (const ULONG rv = d.skf.ChangePIN(d.application, USER_TYPE, current.data(), other.data(), &retries);
      rv != SAR_OK) {
    return failed(rv, "changing the user PIN");
  }
  std::printf("    user PIN changed (SKF_ChangePIN)\n");
  if (const ULONG rv = d.skf.ChangePIN(d.application, USER_TYPE, other.data(), current.data(), &retries);
      rv != SAR_OK) {
    return failed(rv, "changing the user PIN back");
  }
  std::printf("    user PIN changed back (SKF_ChangePIN)\n");
  return ok();
}

StepResult createContainer(Demo& d) {
  std::string name = kContainerName;
  // On a token from an earlier run, creation fails with SAR_CREATE_CONTAINER_ERR, and the existing
  // container is opened instead.
  ULONG rv = d.skf.CreateContainer(d.application, name.data(), &d.container);
  if (rv == SAR_OK) {
    std::printf("    created the container %s (SKF_CreateContainer)\n", kContainerName);
    return ok();
  }
  d.container = nullptr;
  if (rv != SAR_CREATE_CONTAINER_ERR) return failed(rv, "creating the container");
  rv = d.skf.OpenContainer(d.application, name.data(), &d.container);
  if (rv != SAR_OK) {
    d.container = nullptr;
    return failed(rv, "opening the existing container");
  }
  std::printf("    the container %s was there already: opened it (SKF_OpenContainer)\n", kContainerName);
  return ok();
}

StepResult writeAndReadFile(Demo& d) {
  std::string name = kFileName;
  // The file is 256 bytes; anyone may read it, and only the user may write it. An existing file
  // from an earlier run is reused and rewritten from offset 0.
  const ULONG created = d.skf.CreateFile(d.application, name.data(), 256, SECURE_ANYONE_ACCOUNT,
                                         SECURE_USER_ACCOUNT);
  if (created != SAR_OK && created != SAR_FILE_ALREADY_EXIST) return failed(created, "creating the file");
  std::printf("    file %s %s (SKF_CreateFile)\n", kFileName,
              created == SAR_OK ? "created" : "was there already");
  std::vector<BYTE> text(kFileText, kFileText + std::strlen(kFileText));
  if (const ULONG rv = d.skf.WriteFile(d.application, name.data(), 0, text.data(),
                                       static_cast<ULONG>(text.size()));
      rv != SAR_OK) {
    return failed(rv, "writing the file");
  }
  std::printf("    wrote %zu bytes (SKF_WriteFile)\n", text.size());
  // The file keeps its created size: read back only the part written.
  std::vector<BYTE> back(text.size());
  // In: the number of bytes asked for; out: the number actually read, which trims back below.
  ULONG length = static_cast<ULONG>(back.size());
  if (const ULONG rv = d.skf.ReadFile(d.application, name.data(), 0, static_cast<ULONG>(back.size()),
                                      back.data(), &length);
      rv != SAR_OK) {
    return failed(rv, "reading the file");
  }
  back.resize(length);
  std::printf("    read %u bytes (SKF_ReadFile): \"%.*s\"\n", length, static_cast<int>(length),
              reinterpret_cast<const char*>(back.data()));
  // The comparison proves the round trip through the token.
  if (back != text) return failed(SAR_FAIL, "the file does not hold what was written");
  return ok();
}

// The default signer identity of GM/T 0009, for the Z value.
constexpr char kSignerId[] = "1234567812345678";
// Hashed in hashWithZ and used again as the plain text of the session-key round trip.
constexpr char kMessage[] = "A message signed on the token by skfdemo.";

// unique_ptr deleters that free the OpenSSL objects on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

StepResult generateKeyPair(Demo& d) {
  // The key pair is made in the container, and only the public half returns, into signingKey;
  // hashWithZ, signAndVerify and the certificate step all use it.
  if (const ULONG rv = d.skf.GenECCKeyPair(d.container, SGD_SM2_1, &d.signingKey); rv != SAR_OK) {
    return failed(rv, "generating the SM2 signing key pair");
  }
  std::printf("    SM2 signing key pair generated on the token (SKF_GenECCKeyPair); public key X, Y:\n");
  // Each coordinate field is 64 bytes with the 256-bit value in its last 32, so only those are
  // printed. signature.r and s below are laid out the same way.
  printHexLines(std::span<const BYTE>(d.signingKey.XCoordinate + 32, 32));
  printHexLines(std::span<const BYTE>(d.signingKey.YCoordinate + 32, 32));
  return ok();
}

StepResult hashWithZ(Demo& d) {
  HANDLE hash = nullptr;
  std::string id = kSignerId;
  // Passing the public key and signer ID makes the token prefix the Z value, so the result is
  // SM3(Z || message) and not a plain SM3.
  if (const ULONG rv = d.skf.DigestInit(d.device, SGD_SM3, &d.signingKey,
                                        reinterpret_cast<unsigned char*>(id.data()),
                                        static_cast<ULONG>(id.size()), &hash);
      rv != SAR_OK) {
    return failed(rv, "starting the SM3 digest with the Z value");
  }
  std::vector<BYTE> message(kMessage, kMessage + std::strlen(kMessage));
  // SM3 gives 32 bytes; length tells the token the capacity and comes back with the bytes written.
  d.digest.assign(32, 0);
  ULONG length = static_cast<ULONG>(d.digest.size());
  const ULONG rv = d.skf.Digest(hash, message.data(), static_cast<ULONG>(message.size()),
                                d.digest.data(), &length);
  // Closed before rv is checked, so the hash handle is released on failure too.
  d.skf.CloseHandle(hash);
  if (rv != SAR_OK) return failed(rv, "hashing on the token");
  d.digest.resize(length);
  std::printf("    SM3(Z || message) on the token (SKF_DigestInit with the public key, SKF_Digest):\n");
  printHexLines(d.digest);
  return ok();
}

StepResult signAndVerify(Demo& d) {
  ECCSIGNATUREBLOB signature{};
  if (const ULONG rv = d.skf.ECCSignData(d.container, d.digest.data(),
                                         static_cast<ULONG>(d.digest.size()), &signature);
      rv != SAR_OK) {
    return failed(rv, "signing the digest");
  }
  std::printf("    signed on the token (SKF_ECCSignData); r, s:\n");
  printHexLines(std::span<const BYTE>(signature.r + 32, 32));
  printHexLines(std::span<const BYTE>(signature.s + 32, 32));
  if (const ULONG rv = d.skf.ECCVerify(d.device, &d.signingKey, d.digest.data(),
                                       static_cast<ULONG>(d.digest.size()), &signature);
      rv != SAR_OK) {
    return failed(rv, "verifying the signature");
  }
  std::printf("    signature verified (SKF_ECCVerify)\n");
  // Flipping the lowest bit of s must make verification fail, which shows ECCVerify really checks
  // the signature.
  signature.s[63] ^= 0x01;
  if (d.skf.ECCVerify(d.device, &d.signingKey, d.digest.data(), static_cast<ULONG>(d.digest.size()),
                      &signature) == SAR_OK) {
    return failed(SAR_FAIL, "a spoilt signature was accepted");
  }
  std::printf("    a spoilt signature is refused\n");
  return ok();
}

// The token's public key as an OpenSSL SM2 key.
std::unique_ptr<EVP_PKEY, PkeyFree> tokenPublicKey(const ECCPUBLICKEYBLOB& blob) {
  // Uncompressed point form: 0x04, then X and Y of 32 bytes each, for 65 bytes.
  std::array<unsigned char, 65> point{};
  point[0] = 0x04;
  std::memcpy(point.data() + 1, blob.XCoordinate + 32, 32);
  std::memcpy(point.data() + 33, blob.YCoordinate + 32, 32);
  // A writable array, because OSSL_PARAM_construct_utf8_string takes char*. The size 0 lets
  // OpenSSL take the length from the terminator.
  char group[] = "SM2";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  // Any failure returns null, and demoCertificate then returns an empty vector.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// A certificate for the token's key, issued by a throwaway demo CA (RSA, in
// software): enough to show the certificate import and export.
std::vector<BYTE> demoCertificate(const ECCPUBLICKEYBLOB& blob) {
  auto subjectKey = tokenPublicKey(blob);
  // A fresh 2048-bit RSA key made for each run and never stored; it only signs this one
  // certificate.
  std::unique_ptr<EVP_PKEY, PkeyFree> ca(EVP_RSA_gen(2048));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!subjectKey || !ca || !cert) return {};
  // Version value 2 is X.509 v3. The certificate is valid from now for 365 days.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("skfdemo token key"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("skfdemo CA"), -1, -1, 0);
  if (X509_set_pubkey(cert.get(), subjectKey.get()) != 1 ||
      X509_sign(cert.get(), ca.get(), EVP_sha256()) <= 0) {
    return {};
  }
  // The first i2d_X509 call only measures, and the second writes into der; it advances out, which
  // is why a copy of the pointer is passed.
  const int length = i2d_X509(cert.get(), nullptr);
  if (length <= 0) return {};
  std::vector<BYTE> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

StepResult importAndExportCertificate(Demo& d) {
  std::vector<BYTE> der = demoCertificate(d.signingKey);
  if (der.empty()) return failed(SAR_FAIL, "making the demo certificate with OpenSSL");
  // TRUE marks it as the container's signing certificate; the export below asks for the same one.
  if (const ULONG rv = d.skf.ImportCertificate(d.container, TRUE, der.data(),
                                               static_cast<ULONG>(der.size()));
      rv != SAR_OK) {
    return failed(rv, "importing the signing certificate");
  }
  std::printf("    imported a %zu-byte signing certificate (SKF_ImportCertificate)\n", der.size());
  // 4096 bytes of room; the returned length trims back to the certificate's size.
  std::vector<BYTE> back(4096);
  ULONG length = static_cast<ULONG>(back.size());
  if (const ULONG rv = d.skf.ExportCertificate(d.container, TRUE, back.data(), &length); rv != SAR_OK) {
    return failed(rv, "exporting the signing certificate");
  }
  back.resize(length);
  std::printf("    exported %u bytes (SKF_ExportCertificate)\n", length);
  if (back != der) return failed(SAR_FAIL, "the exported certificate differs from the imported one");
  std::printf("    the exported certificate equals the imported one\n");
  return ok();
}

StepResult sessionKeyRoundTrip(Demo& d) {
  // Room for the header and a 16-byte SM4 key enciphered with SM2.
  std::vector<BYTE> wrapped(ECCCIPHERBLOB_HEADER_LEN + 64, 0);
  // Receives a handle to the new SM4 key, which stays on the token. The 16-byte key also comes
  // back in wrapped, enciphered under signingKey.
  HANDLE key = nullptr;
  if (const ULONG rv = d.skf.ECCExportSessionKey(d.container, SGD_SM4_ECB, &d.signingKey,
                                                 reinterpret_cast<PECCCIPHERBLOB>(wrapped.data()), &key);
      rv != SAR_OK) {
    return failed(rv, "making a session key");
  }
  std::printf("    SM4 session key made on the token and exported under the public key "
              "(SKF_ECCExportSessionKey)\n");
  BLOCKCIPHERPARAM param{};
  // Padding on, so the 41-byte message enciphers to a whole number of 16-byte blocks, 48 bytes.
  // The extra 32 bytes of cipher buffer leave room for that.
  param.PaddingType = 1;
  std::vector<BYTE> plain(kMessage, kMessage + std::strlen(kMessage));
  std::vector<BYTE> cipher(plain.size() + 32);
  ULONG cipherLen = static_cast<ULONG>(cipher.size());
  ULONG rv = d.skf.EncryptInit(key, param);
  if (rv == SAR_OK) {
    rv = d.skf.Encrypt(key, plain.data(), static_cast<ULONG>(plain.size()), cipher.data(), &cipherLen);
  }
  if (rv != SAR_OK) {
    // The key handle is closed on the failure path too.
    d.skf.CloseHandle(key);
    return failed(rv, "enciphering");
  }
  cipher.resize(cipherLen);
  std::printf("    enciphered %zu bytes into %u (SKF_EncryptInit, SKF_Encrypt, SM4-ECB with padding)\n",
              plain.size(), cipherLen);
  // The deciphered text is never longer than the cipher text, so its size is enough room.
  std::vector<BYTE> back(cipher.size());
  ULONG backLen = static_cast<ULONG>(back.size());
  rv = d.skf.DecryptInit(key, param);
  if (rv == SAR_OK) {
    rv = d.skf.Decrypt(key, cipher.data(), static_cast<ULONG>(cipher.size()), back.data(), &backLen);
  }
  d.skf.CloseHandle(key);
  if (rv != SAR_OK) return failed(rv, "deciphering");
  back.resize(backLen);
  std::printf("    deciphered (SKF_DecryptInit, SKF_Decrypt): \"%.*s\"\n", static_cast<int>(backLen),
              reinterpret_cast<const char*>(back.data()));
  if (back != plain) return failed(SAR_FAIL, "the deciphered text differs from the plain text");
  return ok();
}

StepResult closeHandles(Demo& d) {
  // Each handle is nulled before its result is checked, so the Demo destructor never closes it a
  // second time even when this step fails.
  const ULONG container = d.skf.CloseContainer(d.container);
  d.container = nullptr;
  if (container != SAR_OK) return failed(container, "closing the container");
  const ULONG application = d.skf.CloseApplication(d.application);
  d.application = nullptr;
  if (application != SAR_OK) return failed(application, "closing the application");
  return ok();
}

StepResult disconnect(Demo& d) {
  // Nulled whatever the result, for the same reason as in closeHandles.
  const ULONG rv = d.skf.DisConnectDev(d.device);
  d.device = nullptr;
  if (rv != SAR_OK) return failed(rv, "disconnecting");
  return ok();
}

struct Step {
  const char* title;
  // Every step takes the shared Demo and returns its result; no step is skipped.
  std::function<StepResult(Demo&)> run;
};

// The order matters. Each step uses what earlier ones left in Demo: the library functions, then
// the device, application, container, public key and digest.
const Step kSteps[] = {
    {"load the SKF library", loadLibrary},
    {"list the tokens (SKF_EnumDev)", listTokens},
    {"connect to the first token (SKF_ConnectDev)", connectFirst},
    {"send one raw command (SKF_Transmit)", getDeviceInfo},
    {"open or create the application VELK_APP", openOrCreateApplication},
    {"verify the user PIN", verifyUserPin},
    {"change the user PIN and change it back", changeUserPinAndBack},
    {"create a container", createContainer},
    {"write a file and read it back", writeAndReadFile},
    {"generate an SM2 key pair in the container", generateKeyPair},
    {"hash with SM3 and the Z value on the token", hashWithZ},
    {"sign the digest and verify the signature", signAndVerify},
    {"import and export a certificate", importAndExportCertificate},
    {"make a session key, encipher and decipher with it", sessionKeyRoundTrip},
    {"close the container and the application", closeHandles},
    {"disconnect (SKF_DisConnectDev)", disconnect},
};

std::filesystem::path defaultLibrary() {
  std::error_code ec;
  // The program's own path; its parent's sibling lib directory is where the library is looked for.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without /proc, the bare file name lets dlopen search its usual library path.
  if (ec) return "libpemberx.so";
  return self.parent_path().parent_path() / "lib" / "libpemberx.so";
}

}  // namespace

int main(int argc, char** argv) {
  Demo demo;
  demo.libraryPath = defaultLibrary();
  // --skf PATH is the only option; anything else, or --skf without a path, prints usage and exits
  // with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--skf" && i + 1 < argc) {
      demo.libraryPath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: skfdemo [--skf PATH-TO-libpemberx.so]\n");
      return 2;
    }
  }

  int number = 0;
  // Steps run in table order, and the first failure exits with 1. Demo's destructor then closes
  // whatever handles are still open.
  for (const Step& step : kSteps) {
    std::printf("step %d: %s\n", ++number, step.title);
    const StepResult result = step.run(demo);
    if (result.code != SAR_OK) {
      std::printf("step %d failed: SAR 0x%08X (%s)\n", number, result.code, result.reason.c_str());
      return 1;
    }
    std::printf("step %d: ok\n", number);
  }
  std::printf("skfdemo: all steps done\n");
  return 0;
}
