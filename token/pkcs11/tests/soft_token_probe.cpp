// The software token (slot 1) of libhalvex.so as whatever account runs it,
// for the tests that run it as other accounts (setpriv): loads the module,
// carries out the steps of its arguments in order on one read-write
// session, and prints a line for each ("rv" is the PKCS#11 result in hex):
//
//   soft_token_probe MODULE STEP...
//
//   init-token SO-PIN LABEL          -> init-token: rv (no session open)
//   login-so PIN | login-user PIN    -> login: rv
//   logout                           -> logout: rv
//   init-pin PIN                     -> init-pin: rv
//   set-pin OLD NEW                  -> set-pin: rv
//   create LABEL                     -> create: rv (a public token data object)
//   count                            -> count: the number of objects found
//   info                             -> info: label=<label> user-pin=<0|1>
//   close                            -> close: rv (the session closed)
//
// SOFT_PROBE_RENAME_FAULT=NAME makes every rename onto a file of that name
// fail, as on a failing disk: a file that cannot be replaced.
// Exit 0 when every step could be carried out, 2 for a bad command line.
#include "pkcs11/pkcs11.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" __attribute__((visibility("default"))) int rename(const char* from,
                                                             const char* to) noexcept {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const char* fault = std::getenv("SOFT_PROBE_RENAME_FAULT");
  if (fault != nullptr && *fault != '\0' && to != nullptr) {
    const std::string_view target(to);
    if (target.ends_with(std::string("/") + fault)) {
      errno = EIO;
      return -1;
    }
  }
  return real(from, to);
}

namespace {

CK_FUNCTION_LIST_PTR f = nullptr;
CK_SESSION_HANDLE session = 0;

CK_UTF8CHAR_PTR utf8(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s));
}

void printRv(const char* step, CK_RV rv) {
  std::printf("%s: 0x%lx\n", step, static_cast<unsigned long>(rv));
}

CK_RV openSession() {
  if (session != 0) return CKR_OK;
  return f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
}

CK_RV onSession(CK_RV (*step)(const char*, const char*), const char* a, const char* b) {
  const CK_RV rv = openSession();
  return rv != CKR_OK ? rv : step(a, b);
}

CK_RV createData(const char* label) {
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &no, 1},
                      {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
  CK_OBJECT_HANDLE object = 0;
  return f->C_CreateObject(session, t, 4, &object);
}

void count() {
  CK_ULONG total = 0;
  if (openSession() == CKR_OK && f->C_FindObjectsInit(session, nullptr, 0) == CKR_OK) {
    CK_OBJECT_HANDLE found[16];
    CK_ULONG n = 0;
    while (f->C_FindObjects(session, found, 16, &n) == CKR_OK && n > 0) total += n;
    f->C_FindObjectsFinal(session);
  }
  std::printf("count: %lu\n", static_cast<unsigned long>(total));
}

void info() {
  CK_TOKEN_INFO token{};
  const CK_RV rv = f->C_GetTokenInfo(1, &token);
  if (rv != CKR_OK) {
    printRv("info", rv);
    return;
  }
  std::string label(reinterpret_cast<const char*>(token.label), sizeof token.label);
  label.erase(label.find_last_not_of(' ') + 1);
  std::printf("info: label=%s user-pin=%d\n", label.c_str(),
              (token.flags & CKF_USER_PIN_INITIALIZED) != 0 ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: soft_token_probe MODULE STEP...\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  const auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  if (getList == nullptr || getList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return 1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 2; i < argc; ++i) {
    const std::string_view step = argv[i];
    const auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (step == "init-token") {
      const char* pin = next();
      const char* label = next();
      if (label == nullptr) return 2;
      std::string padded(label);
      padded.resize(32, ' ');
      printRv("init-token", f->C_InitToken(1, utf8(pin), std::strlen(pin), utf8(padded.c_str())));
    } else if (step == "login-so" || step == "login-user") {
      const char* pin = next();
      if (pin == nullptr) return 2;
      const CK_USER_TYPE user = step == "login-so" ? CKU_SO : CKU_USER;
      const CK_RV rv = openSession();
      printRv("login", rv != CKR_OK ? rv : f->C_Login(session, user, utf8(pin), std::strlen(pin)));
    } else if (step == "logout") {
      printRv("logout", f->C_Logout(session));
    } else if (step == "init-pin") {
      const char* pin = next();
      if (pin == nullptr) return 2;
      printRv("init-pin", onSession([](const char* p, const char*) {
                return f->C_InitPIN(session, utf8(p), std::strlen(p));
              }, pin, nullptr));
    } else if (step == "set-pin") {
      const char* old = next();
      const char* pin = next();
      if (pin == nullptr) return 2;
      printRv("set-pin", onSession([](const char* o, const char* p) {
                return f->C_SetPIN(session, utf8(o), std::strlen(o), utf8(p), std::strlen(p));
              }, old, pin));
    } else if (step == "create") {
      const char* label = next();
      if (label == nullptr) return 2;
      printRv("create", onSession([](const char* l, const char*) { return createData(l); }, label,
                                  nullptr));
    } else if (step == "count") {
      count();
    } else if (step == "info") {
      info();
    } else if (step == "close") {
      printRv("close", f->C_CloseSession(session));
      session = 0;
    } else {
      std::fprintf(stderr, "unknown step %s\n", argv[i]);
      return 2;
    }
  }
  f->C_Finalize(nullptr);
  return 0;
}
