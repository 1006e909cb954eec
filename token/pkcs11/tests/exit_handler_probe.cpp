// A program whose exit handler, registered before libhalvex.so was loaded,
// calls into the module as OpenSSL's cleanup does: main initialises the
// module, initialises the token in slot 2, opens sessions and logs in, then
// returns; the handler runs after the module's own static destructors.
//
//   halvex_exit_probe MODULE finalize|close-all|both
//
// The handler prints one line per call ("C_Finalize 0"); the exit status is
// 0 unless a call in main failed.
#include "pkcs11/pkcs11.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

CK_FUNCTION_LIST_PTR g_functions = nullptr;
std::string g_mode;

void exitHandler() {
  if (g_functions == nullptr) return;
  if (g_mode == "close-all" || g_mode == "both") {
    std::printf("C_CloseAllSessions %lu\n", g_functions->C_CloseAllSessions(2));
    std::printf("C_CloseAllSessions %lu\n", g_functions->C_CloseAllSessions(1));
  }
  if (g_mode == "finalize" || g_mode == "both") {
    std::printf("C_Finalize %lu\n", g_functions->C_Finalize(nullptr));
  }
  std::fflush(stdout);
}

CK_UTF8CHAR_PTR text(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s));
}

int fail(const char* what, CK_RV rv) {
  std::fprintf(stderr, "%s: 0x%lx\n", what, rv);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODULE finalize|close-all|both\n", argv[0]);
    return 2;
  }
  g_mode = argv[2];
  // The handler stands for OpenSSL's own cleanup; OpenSSL itself stays up
  // to the end, as the emulated card lives in this process and hashes with
  // it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  std::atexit(exitHandler);
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  if (getList == nullptr || getList(&g_functions) != CKR_OK) return fail("C_GetFunctionList", 0);
  CK_FUNCTION_LIST_PTR f = g_functions;
  if (const CK_RV rv = f->C_Initialize(nullptr); rv != CKR_OK) return fail("C_Initialize", rv);
  std::string label(32, ' ');
  if (const CK_RV rv = f->C_InitToken(2, text("SoPin#9"), 7, text(label.c_str())); rv != CKR_OK) {
    return fail("C_InitToken", rv);
  }
  CK_SESSION_HANDLE usb = 0;
  CK_SESSION_HANDLE soft = 0;
  const CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  if (const CK_RV rv = f->C_OpenSession(2, rw, nullptr, nullptr, &usb); rv != CKR_OK) {
    return fail("C_OpenSession 2", rv);
  }
  if (const CK_RV rv = f->C_OpenSession(1, rw, nullptr, nullptr, &soft); rv != CKR_OK) {
    return fail("C_OpenSession 1", rv);
  }
  if (const CK_RV rv = f->C_Login(usb, CKU_USER, text("40620937"), 8); rv != CKR_OK) {
    return fail("C_Login", rv);
  }
  CK_BYTE random[16];
  if (const CK_RV rv = f->C_GenerateRandom(usb, random, sizeof random); rv != CKR_OK) {
    return fail("C_GenerateRandom", rv);
  }
  return 0;  // the module stays loaded and initialised: the handler ends it
}
