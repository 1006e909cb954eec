// card_commands_bench: how many card commands each PKCS#11 call sends.
//
// Halvex runs in process on an emulated USB token (slot 2) through Pemberx
// and libpcsc-sim; the reader's exchange trace counts the commands that
// reach the card, one line "> ..." each. Every call below is made with the
// trace emptied first, and the table printed at the end gives the count per
// call. Searches are counted twice: the first after the token changed, the
// second on the unchanged token.
//
// Run by hand from the build folder (HKLM must be writable, so as root):
//   cmake --build build --target card_commands_bench
//   LD_LIBRARY_PATH=build/lib/pcsc-sim build/bench/card_commands_bench
#include "device_layer.h"
#include "skf_binding.h"
#include "slot_list.h"
#include "machine_value.h"
#include "testkit.h"
#include "velk/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kReader(tokensim::testkit::kTokenReader);

CK_UTF8CHAR_PTR utf8(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

class Counter {
 public:
  explicit Counter(const tokensim::testkit::SimFolder& sim) : sim_(sim) {}

  // Runs `call` with an empty trace and records the commands it sent; false
  // when the call failed.
  bool count(const std::string& what, const std::function<CK_RV()>& call) {
    sim_.enableTrace(kReader);
    const CK_RV rv = call();
    const auto lines = sim_.trace(kReader);
    const auto commands = std::count_if(lines.begin(), lines.end(),
                                        [](const tokensim::testkit::TraceLine& l) { return l.direction == '>'; });
    // With CARD_COMMANDS_INS set, the instruction bytes of each call too.
    std::string ins;
    for (const auto& l : lines) {
      if (l.direction != '>' || l.bytes.size() < 2) continue;
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", l.bytes[1]);
      ins += hex;
    }
    if (std::getenv("CARD_COMMANDS_INS") != nullptr) std::printf("%s:%s\n", what.c_str(), ins.c_str());
    std::filesystem::remove(sim_.dir() / (kReader + ".trace"));
    rows_.push_back({what, static_cast<long>(commands), rv});
    return rv == CKR_OK;
  }

  void print() const {
    std::printf("| PKCS#11 call | card commands |\n|---|---|\n");
    for (const Row& r : rows_) {
      if (r.rv == CKR_OK) {
        std::printf("| %s | %ld |\n", r.what.c_str(), r.commands);
      } else {
        std::printf("| %s | %ld (failed: 0x%lx) |\n", r.what.c_str(), r.commands, r.rv);
      }
    }
  }

 private:
  struct Row {
    std::string what;
    long commands;
    CK_RV rv;
  };
  const tokensim::testkit::SimFolder& sim_;
  std::vector<Row> rows_;
};

CK_RV findAll(CK_SESSION_HANDLE s, CK_ULONG* found) {
  CK_RV rv = C_FindObjectsInit(s, nullptr, 0);
  if (rv != CKR_OK) return rv;
  std::vector<CK_OBJECT_HANDLE> handles(256);
  rv = C_FindObjects(s, handles.data(), handles.size(), found);
  const CK_RV final = C_FindObjectsFinal(s);
  return rv != CKR_OK ? rv : final;
}

// A key pair generated in the container named `label`.
CK_RV generate(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mechanism, const std::string& label,
               CK_OBJECT_HANDLE* priv) {
  CK_MECHANISM m{mechanism, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BYTE e[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> pub = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
    pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
    pub.push_back({CKA_PUBLIC_EXPONENT, e, 3});
  }
  CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
  CK_OBJECT_HANDLE hPub = 0;
  return C_GenerateKeyPair(s, &m, pub.data(), pub.size(), pri, 3, &hPub, priv);
}

CK_RV signInit(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) {
  CK_MECHANISM m{mechanism, nullptr, 0};
  return C_SignInit(s, &m, key);
}

CK_RV sign(CK_SESSION_HANDLE s) {
  Bytes data(64, 0x5A), signature(512);
  CK_ULONG length = signature.size();
  return C_Sign(s, data.data(), data.size(), signature.data(), &length);
}

int run() {
  tokensim::testkit::SimFolder sim;
  std::filesystem::create_directories(sim.root() / "c" / "halvex");
  sim.insert(kReader);
  if (!halvextest::setMachineText(halvex::kDeviceStackKey, halvex::kSkfPathValue, PEMBERX_LIBRARY)) {
    std::fprintf(stderr, "HKLM cannot be written (run as root)\n");
    return 1;
  }
  halvex::CII_FreeSKFLibrary();
  halvex::CII_BindSKFFunctions();
  std::string label(32, ' ');
  // The token is initialised once, then the module starts again on it.
  if (C_Initialize(nullptr) != CKR_OK || C_InitToken(2, utf8("SoPin#9"), 7, utf8(label.c_str())) != CKR_OK ||
      C_Finalize(nullptr) != CKR_OK) {
    std::fprintf(stderr, "the token cannot be initialised\n");
    return 1;
  }

  Counter counter(sim);
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE rsa = 0, sm2 = 0;
  CK_ULONG found = 0;
  bool ok = counter.count("C_Initialize", [] { return C_Initialize(nullptr); }) &&
            counter.count("C_OpenSession", [&] {
              return C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
            }) &&
            counter.count("C_Login (user)", [&] { return C_Login(s, CKU_USER, utf8("40620937"), 8); }) &&
            counter.count("C_GenerateKeyPair RSA-1024 in a container",
                          [&] { return generate(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "bench-rsa", &rsa); }) &&
            counter.count("C_GenerateKeyPair SM2 in a container",
                          [&] { return generate(s, CKM_EC_KEY_PAIR_GEN, "bench-sm2", &sm2); }) &&
            counter.count("find all, 2 containers (first)", [&] { return findAll(s, &found); }) &&
            counter.count("find all, 2 containers (unchanged token)", [&] { return findAll(s, &found); });
  // Eight more containers, made through SKF calls beside the module.
  if (ok) {
    halvex::SLOT_LIST* slot = nullptr;
    DEVHANDLE device = nullptr;
    if (halvex::CII_GetSlotInfoBySlotId(2, &slot) == CKR_OK && slot->token) device = slot->token->device;
    for (int i = 0; ok && i < 8; ++i) {
      halvex::ContainerHandle c;
      halvex::Sm2PublicKey pub;
      ok = halvex::CII_Kiv_OpenContainer(device, "more-" + std::to_string(i), &c) == SAR_OK &&
           halvex::CII_Kiv_GenECCKey(c.get(), halvex::kSm2SignAlgId, 1, &pub) == SAR_OK;
    }
  }
  CK_BYTE modulus[512];
  ok = ok && counter.count("find all, 10 containers (first)", [&] { return findAll(s, &found); }) &&
       counter.count("find all, 10 containers (unchanged token)", [&] { return findAll(s, &found); }) &&
       counter.count("C_GetAttributeValue CKA_MODULUS", [&] {
         CK_ATTRIBUTE a{CKA_MODULUS, modulus, sizeof modulus};
         return C_GetAttributeValue(s, rsa, &a, 1);
       }) &&
       counter.count("C_SignInit CKM_SHA256_RSA_PKCS", [&] { return signInit(s, CKM_SHA256_RSA_PKCS, rsa); }) &&
       counter.count("C_Sign CKM_SHA256_RSA_PKCS", [&] { return sign(s); }) &&
       counter.count("C_SignInit CKM_SHA256_RSA_PKCS (again)",
                     [&] { return signInit(s, CKM_SHA256_RSA_PKCS, rsa); }) &&
       counter.count("C_Sign CKM_SHA256_RSA_PKCS (again)", [&] { return sign(s); }) &&
       counter.count("C_SignInit CKM_SM3_ECSM2", [&] { return signInit(s, CKM_SM3_ECSM2, sm2); }) &&
       counter.count("C_Sign CKM_SM3_ECSM2", [&] { return sign(s); }) &&
       counter.count("C_SignInit CKM_SM3_ECSM2 (again)", [&] { return signInit(s, CKM_SM3_ECSM2, sm2); }) &&
       counter.count("C_Sign CKM_SM3_ECSM2 (again)", [&] { return sign(s); }) &&
       counter.count("C_Logout", [&] { return C_Logout(s); }) &&
       counter.count("C_CloseSession", [&] { return C_CloseSession(s); }) &&
       counter.count("C_Finalize", [] { return C_Finalize(nullptr); });
  (void)found;
  counter.print();
  if (!ok) {
    std::fprintf(stderr, "a call failed; the table stops there\n");
    C_Finalize(nullptr);
    return 1;
  }
  return 0;
}

}  // namespace

int main() { return run(); }
