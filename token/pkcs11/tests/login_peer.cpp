// Another program on the same token: loads libhalvex.so and carries out one
// command per line of its standard input, answering each with one line,
// so that a test can drive several programs on one token step by step.
//
//   halvex_login_peer MODULE
//
// Commands and answers ("rv" is the PKCS#11 result in hex):
//   init | finalize                  -> rv
//   open SLOT                        -> rv (the session becomes the current one)
//   login PIN | logout | close       -> rv (on the current session)
//   genrsa LABEL                     -> rv (a 1024-bit token key pair on the current session)
//   sign LABEL                       -> rv (CKM_RSA_PKCS with the private key of that label)
//   state                            -> rv and the current session's state
//   exit                             -> "bye", then main returns without C_Finalize
//   crash                            -> the process kills itself (no answer)
// OpenSSL cleans up at exit as in any program that uses it.
#include "pkcs11/pkcs11.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

CK_FUNCTION_LIST_PTR f = nullptr;
CK_SESSION_HANDLE current = 0;

CK_UTF8CHAR_PTR utf8(const std::string& s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.c_str()));
}

// The first private key with that label; 0 when none (or the search failed).
CK_OBJECT_HANDLE privateKey(const std::string& label, CK_RV* rv) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  *rv = f->C_FindObjectsInit(current, t, 2);
  if (*rv != CKR_OK) return 0;
  *rv = f->C_FindObjects(current, &key, 1, &found);
  f->C_FindObjectsFinal(current);
  return found == 1 ? key : 0;
}

CK_RV generateRsa(const std::string& label) {
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BYTE exponent[] = {0x01, 0x00, 0x01};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_VERIFY, &yes, 1},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                         {CKA_PRIVATE, &yes, 1},
                         {CKA_SIGN, &yes, 1},
                         {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE hPub = 0;
  CK_OBJECT_HANDLE hPriv = 0;
  return f->C_GenerateKeyPair(current, &mechanism, pub, 5, priv, 4, &hPub, &hPriv);
}

CK_RV sign(const std::string& label) {
  CK_RV rv = CKR_OK;
  const CK_OBJECT_HANDLE key = privateKey(label, &rv);
  if (rv != CKR_OK) return rv;
  if (key == 0) return CKR_KEY_HANDLE_INVALID;
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  rv = f->C_SignInit(current, &mechanism, key);
  if (rv != CKR_OK) return rv;
  CK_BYTE data[] = "signed by a peer";
  CK_BYTE signature[512];
  CK_ULONG length = sizeof signature;
  return f->C_Sign(current, data, sizeof data - 1, signature, &length);
}

std::string hex(CK_RV rv) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx", rv);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  if (getList == nullptr || getList(&f) != CKR_OK) return 2;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    std::string arg;
    in >> command >> arg;
    std::string answer;
    if (command == "init") {
      answer = hex(f->C_Initialize(nullptr));
    } else if (command == "finalize") {
      answer = hex(f->C_Finalize(nullptr));
    } else if (command == "open") {
      const CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
      answer = hex(f->C_OpenSession(std::strtoul(arg.c_str(), nullptr, 10), flags, nullptr,
                                    nullptr, &current));
    } else if (command == "login") {
      answer = hex(f->C_Login(current, CKU_USER, utf8(arg), arg.size()));
    } else if (command == "logout") {
      answer = hex(f->C_Logout(current));
    } else if (command == "close") {
      answer = hex(f->C_CloseSession(current));
    } else if (command == "genrsa") {
      answer = hex(generateRsa(arg));
    } else if (command == "sign") {
      answer = hex(sign(arg));
    } else if (command == "state") {
      CK_SESSION_INFO info{};
      const CK_RV rv = f->C_GetSessionInfo(current, &info);
      answer = hex(rv) + " " + std::to_string(info.state);
    } else if (command == "exit") {
      std::cout << "bye" << std::endl;
      return 0;
    } else if (command == "crash") {
      kill(getpid(), SIGKILL);
    } else {
      answer = "unknown";
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
