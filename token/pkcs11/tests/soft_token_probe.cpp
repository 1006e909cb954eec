// A token of libhalvex.so (the software token in slot 1 unless a step
// names another) as whatever account runs it, for the tests that run it as
// other accounts (setpriv), with faults in its file steps or beside another
// program: loads the module, carries out the steps of its arguments in
// order on one read-write session, and prints a line for each ("rv" is the
// PKCS#11 result in hex):
//
//   soft_token_probe MODULE STEP...
//   soft_token_probe MODULE            (the steps from standard input, a
//                                       step and its words a line)
//
//   slot N                           -> slot: N (the slot of the steps after it)
//   init-token SO-PIN LABEL          -> init-token: rv (no session open)
//   login-so PIN | login-user PIN    -> login: rv
//   logout                           -> logout: rv
//   init-pin PIN                     -> init-pin: rv
//   set-pin OLD NEW                  -> set-pin: rv
//   create LABEL                     -> create: rv (a public token data object)
//   create-private LABEL             -> create: rv (a private one)
//   check                            -> check: rv (the label of the object
//                                       created last, read back)
//   find LABEL                       -> find: rv (0x0 and the object kept by
//                                       its label when one is found, else none)
//   relabel LABEL NEW                -> relabel: rv (C_SetAttributeValue of the
//                                       object kept by that label)
//   copy LABEL | destroy LABEL       -> copy: rv | destroy: rv (of that object)
//   read LABEL                       -> read: rv (its label read back)
//   count                            -> count: the number of objects found
//   labels                           -> labels: the labels of the objects found,
//                                       sorted, comma-separated (labels: failed
//                                       rv when the search or a read fails)
//   state                            -> state: rv and the session's state
//                                       (a session opened when none is)
//   info                             -> info: label=<label> user-pin=<0|1>
//   close                            -> close: rv (the session closed)
//   kill-after N                     -> kill-after: N; the process then
//                                       kills itself right after the Nth
//                                       file step on the token's files (a
//                                       temporary file made, a rename, a
//                                       link, an unlink)
//
// Stand-ins for the C library's file steps, as on a failing disk or another
// file system:
//   SOFT_PROBE_RENAME_FAULT=NAME[@N][,...] makes the renames onto a file of
//     that name fail (EIO), from the Nth on (the first when no N is given).
//   SOFT_PROBE_LINK_FAULT=1 refuses every hard link (EPERM).
// Exit 0 when every step could be carried out, 2 for a bad command line.
#include "pkcs11/pkcs11.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The file steps counted towards kill-after: those on the store, the PIN
// records and their temporary files (not the lock file).
bool isTokenFile(const char* path) {
  if (path == nullptr) return false;
  std::string_view name(path);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name == "tokenobj.db.lock") return false;
  return name.starts_with("tokenobj.db") || name.starts_with("tokenpin.db");
}

unsigned long killAfter = 0;  // 0: no kill armed
unsigned long fileSteps = 0;

// A file step done: the armed kill comes right after it.
void stepDone(const char* path) {
  if (killAfter == 0 || !isTokenFile(path)) return;
  if (++fileSteps == killAfter) ::kill(::getpid(), SIGKILL);
}

// Whether this rename onto `to` fails, by SOFT_PROBE_RENAME_FAULT.
bool renameFails(const char* to) {
  const char* spec = std::getenv("SOFT_PROBE_RENAME_FAULT");
  if (spec == nullptr || to == nullptr) return false;
  static std::map<std::string, unsigned long> seen;  // renames onto each name so far
  const std::string_view target(to);
  std::stringstream faults{std::string(spec)};
  for (std::string fault; std::getline(faults, fault, ',');) {
    unsigned long from = 1;
    if (const size_t at = fault.find('@'); at != std::string::npos) {
      from = std::strtoul(fault.c_str() + at + 1, nullptr, 10);
      fault.resize(at);
    }
    if (!fault.empty() && target.ends_with("/" + fault)) return ++seen[fault] >= from;
  }
  return false;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int rename(const char* from,
                                                             const char* to) noexcept {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  if (renameFails(to)) {
    errno = EIO;
    return -1;
  }
  const int rc = next(from, to);
  if (rc == 0) stepDone(to);
  return rc;
}

extern "C" __attribute__((visibility("default"))) int link(const char* from,
                                                           const char* to) noexcept {
  static const auto next = real<int (*)(const char*, const char*)>("link");
  if (const char* refused = std::getenv("SOFT_PROBE_LINK_FAULT"); refused && *refused == '1') {
    errno = EPERM;
    return -1;
  }
  const int rc = next(from, to);
  if (rc == 0) stepDone(to);
  return rc;
}

extern "C" __attribute__((visibility("default"))) int linkat(int fromDir, const char* from,
                                                             int toDir, const char* to,
                                                             int flags) noexcept {
  static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (const char* refused = std::getenv("SOFT_PROBE_LINK_FAULT"); refused && *refused == '1') {
    errno = EPERM;
    return -1;
  }
  const int rc = next(fromDir, from, toDir, to, flags);
  if (rc == 0) stepDone(to);
  return rc;
}

extern "C" __attribute__((visibility("default"))) int unlink(const char* path) noexcept {
  static const auto next = real<int (*)(const char*)>("unlink");
  const int rc = next(path);
  if (rc == 0) stepDone(path);
  return rc;
}

extern "C" __attribute__((visibility("default"))) int unlinkat(int dir, const char* path,
                                                               int flags) noexcept {
  static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
  const int rc = next(dir, path, flags);
  if (rc == 0) stepDone(path);
  return rc;
}

extern "C" __attribute__((visibility("default"))) int mkostemp(char* pattern, int flags) {
  static const auto next = real<int (*)(char*, int)>("mkostemp");
  const int fd = next(pattern, flags);
  if (fd >= 0) stepDone(pattern);
  return fd;
}

namespace {

CK_FUNCTION_LIST_PTR f = nullptr;
CK_SLOT_ID slot = 1;
CK_SESSION_HANDLE session = 0;
CK_OBJECT_HANDLE lastCreated = 0;
// The objects created or found, by label.
std::map<std::string, CK_OBJECT_HANDLE> kept;

CK_UTF8CHAR_PTR utf8(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s));
}

void printRv(const char* step, CK_RV rv) {
  std::printf("%s: 0x%lx\n", step, static_cast<unsigned long>(rv));
}

CK_RV openSession() {
  if (session != 0) return CKR_OK;
  return f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
}

CK_RV onSession(CK_RV (*step)(const char*, const char*), const char* a, const char* b) {
  const CK_RV rv = openSession();
  return rv != CKR_OK ? rv : step(a, b);
}

CK_RV createData(const char* label, bool isPrivate = false) {
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL privateFlag = isPrivate ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &privateFlag, 1},
                      {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
  const CK_RV rv = f->C_CreateObject(session, t, 4, &lastCreated);
  if (rv == CKR_OK) kept[label] = lastCreated;
  return rv;
}

// The object kept by `label` (0 when none was).
CK_OBJECT_HANDLE keptObject(const char* label) {
  const auto found = kept.find(label);
  return found == kept.end() ? 0 : found->second;
}

// Finds a token object by its label and keeps it; CKR_OK only when found.
void find(const char* label) {
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1},
                      {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
  CK_RV rv = openSession();
  if (rv == CKR_OK) rv = f->C_FindObjectsInit(session, t, 2);
  if (rv != CKR_OK) {
    printRv("find", rv);
    return;
  }
  CK_OBJECT_HANDLE object = 0;
  CK_ULONG n = 0;
  rv = f->C_FindObjects(session, &object, 1, &n);
  f->C_FindObjectsFinal(session);
  if (rv == CKR_OK && n == 1) kept[label] = object;
  if (rv == CKR_OK && n == 0) {
    std::printf("find: none\n");
  } else {
    printRv("find", rv);
  }
}

// The label of an object; empty when it cannot be read.
std::string labelOf(CK_OBJECT_HANDLE object, CK_RV* rv) {
  char label[64];
  CK_ATTRIBUTE t = {CKA_LABEL, label, sizeof label};
  *rv = f->C_GetAttributeValue(session, object, &t, 1);
  return *rv == CKR_OK ? std::string(label, t.ulValueLen) : std::string();
}

// The labels of every object found, sorted; a search or a read that fails
// says so instead, so that no failure reads as a token without objects.
void labels() {
  std::vector<std::string> found;
  CK_RV rv = openSession();
  if (rv == CKR_OK) rv = f->C_FindObjectsInit(session, nullptr, 0);
  if (rv == CKR_OK) {
    CK_OBJECT_HANDLE objects[16];
    CK_ULONG n = 0;
    while (rv == CKR_OK && (rv = f->C_FindObjects(session, objects, 16, &n)) == CKR_OK && n > 0) {
      for (CK_ULONG i = 0; i < n && rv == CKR_OK; ++i) found.push_back(labelOf(objects[i], &rv));
    }
    f->C_FindObjectsFinal(session);
  }
  if (rv != CKR_OK) {
    std::printf("labels: failed 0x%lx\n", static_cast<unsigned long>(rv));
    return;
  }
  std::sort(found.begin(), found.end());
  std::string line;
  for (const std::string& label : found) line += (line.empty() ? "" : ",") + label;
  std::printf("labels: %s\n", line.c_str());
}

// The label of the object created last, read back through its handle.
CK_RV check() {
  char label[64];
  CK_ATTRIBUTE t = {CKA_LABEL, label, sizeof label};
  return f->C_GetAttributeValue(session, lastCreated, &t, 1);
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
  const CK_RV rv = f->C_GetTokenInfo(slot, &token);
  if (rv != CKR_OK) {
    printRv("info", rv);
    return;
  }
  std::string label(reinterpret_cast<const char*>(token.label), sizeof token.label);
  label.erase(label.find_last_not_of(' ') + 1);
  std::printf("info: label=%s user-pin=%d\n", label.c_str(),
              (token.flags & CKF_USER_PIN_INITIALIZED) != 0 ? 1 : 0);
}

// Carries out the steps of `words` in order; false for a bad step.
bool runSteps(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view step = words[i];
    const auto next = [&]() -> const char* {
      return i + 1 < words.size() ? words[++i].c_str() : nullptr;
    };
    if (step == "slot") {
      const char* n = next();
      if (n == nullptr) return false;
      slot = std::strtoul(n, nullptr, 10);
      std::printf("slot: %lu\n", static_cast<unsigned long>(slot));
    } else if (step == "init-token") {
      const char* pin = next();
      const char* label = next();
      if (label == nullptr) return false;
      std::string padded(label);
      padded.resize(32, ' ');
      printRv("init-token",
              f->C_InitToken(slot, utf8(pin), std::strlen(pin), utf8(padded.c_str())));
    } else if (step == "login-so" || step == "login-user") {
      const char* pin = next();
      if (pin == nullptr) return false;
      const CK_USER_TYPE user = step == "login-so" ? CKU_SO : CKU_USER;
      const CK_RV rv = openSession();
      printRv("login", rv != CKR_OK ? rv : f->C_Login(session, user, utf8(pin), std::strlen(pin)));
    } else if (step == "logout") {
      printRv("logout", f->C_Logout(session));
    } else if (step == "init-pin") {
      const char* pin = next();
      if (pin == nullptr) return false;
      printRv("init-pin", onSession([](const char* p, const char*) {
                return f->C_InitPIN(session, utf8(p), std::strlen(p));
              }, pin, nullptr));
    } else if (step == "set-pin") {
      const char* old = next();
      const char* pin = next();
      if (pin == nullptr) return false;
      printRv("set-pin", onSession([](const char* o, const char* p) {
                return f->C_SetPIN(session, utf8(o), std::strlen(o), utf8(p), std::strlen(p));
              }, old, pin));
    } else if (step == "create") {
      const char* label = next();
      if (label == nullptr) return false;
      printRv("create", onSession([](const char* l, const char*) { return createData(l); }, label,
                                  nullptr));
    } else if (step == "create-private") {
      const char* label = next();
      if (label == nullptr) return false;
      printRv("create", onSession([](const char* l, const char*) { return createData(l, true); },
                                  label, nullptr));
    } else if (step == "check") {
      printRv("check", check());
    } else if (step == "find") {
      const char* label = next();
      if (label == nullptr) return false;
      find(label);
    } else if (step == "relabel") {
      const char* label = next();
      const char* now = next();
      if (now == nullptr) return false;
      CK_ATTRIBUTE t = {CKA_LABEL, const_cast<char*>(now), std::strlen(now)};
      printRv("relabel", f->C_SetAttributeValue(session, keptObject(label), &t, 1));
    } else if (step == "copy") {
      const char* label = next();
      if (label == nullptr) return false;
      CK_OBJECT_HANDLE copy = 0;
      printRv("copy", f->C_CopyObject(session, keptObject(label), nullptr, 0, &copy));
    } else if (step == "destroy") {
      const char* label = next();
      if (label == nullptr) return false;
      printRv("destroy", f->C_DestroyObject(session, keptObject(label)));
    } else if (step == "read") {
      const char* label = next();
      if (label == nullptr) return false;
      CK_RV rv = CKR_OK;
      labelOf(keptObject(label), &rv);
      printRv("read", rv);
    } else if (step == "count") {
      count();
    } else if (step == "labels") {
      labels();
    } else if (step == "state") {
      CK_SESSION_INFO state{};
      CK_RV rv = openSession();
      if (rv == CKR_OK) rv = f->C_GetSessionInfo(session, &state);
      std::printf("state: 0x%lx %lu\n", static_cast<unsigned long>(rv),
                  static_cast<unsigned long>(state.state));
    } else if (step == "info") {
      info();
    } else if (step == "close") {
      printRv("close", f->C_CloseSession(session));
      session = 0;
    } else if (step == "kill-after") {
      const char* n = next();
      if (n == nullptr) return false;
      fileSteps = 0;
      killAfter = std::strtoul(n, nullptr, 10);
      std::printf("kill-after: %lu\n", killAfter);
    } else {
      std::fprintf(stderr, "unknown step %s\n", words[i].c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: soft_token_probe MODULE [STEP...]\n");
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
  if (argc > 2) {
    if (!runSteps(std::vector<std::string>(argv + 2, argv + argc))) return 2;
  } else {
    for (std::string line; std::getline(std::cin, line);) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (!runSteps(words)) return 2;
    }
  }
  f->C_Finalize(nullptr);
  return 0;
}
