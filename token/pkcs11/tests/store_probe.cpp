// One step on the object stores as whatever account runs it, for the tests
// that run it as other accounts (setpriv):
//   store_probe write-soft        adds one object to the software token's store
//   store_probe count-soft        prints the number of objects in it
//   store_probe lock-usb SERIAL   takes the store lock of the USB token SERIAL
// Exit 0 when the step succeeded, 1 when it failed, 2 for a bad command.
#include "object_store.h"
#include "store_files.h"

#include <cstdio>
#include <cstring>
#include <string_view>

using namespace halvex;

namespace {

TOKEN_STRUCT softToken() {
  TOKEN_STRUCT token;
  token.tokenId = kSoftTokenId;
  token.slotId = 1;
  return token;
}

int writeSoft() {
  TOKEN_STRUCT token = softToken();
  if (const CK_RV rv = CII_RestoreTokenObjects(token, 1, true); rv != CKR_OK) {
    std::printf("restore: 0x%lx\n", static_cast<unsigned long>(rv));
    return 1;
  }
  ObjectNode node;
  node.handle = CII_NewObjectHandle(token.objectCounter, token.slotId, token.sessionObjects,
                                    token.tokenObjects);
  node.tokenFlag = 1;
  node.attributes = {Attribute{CKA_CLASS, {0, 0, 0, 0}}, Attribute{CKA_TOKEN, {1}}};
  token.tokenObjects.push_back(std::move(node));
  const CK_RV rv = CII_BackupTokenObjects(token);
  std::printf("backup: 0x%lx\n", static_cast<unsigned long>(rv));
  return rv == CKR_OK ? 0 : 1;
}

int countSoft() {
  TOKEN_STRUCT token = softToken();
  const CK_RV rv = CII_RestoreTokenObjects(token, 1, true);
  if (rv != CKR_OK) {
    std::printf("restore: 0x%lx\n", static_cast<unsigned long>(rv));
    return 1;
  }
  std::printf("%zu\n", token.tokenObjects.size());
  return 0;
}

int lockUsb(std::string_view serial) {
  TOKEN_STRUCT token;
  token.tokenId = 1;
  token.slotId = 2;
  token.serial = serial;
  std::memcpy(token.tokenInfo.serialNumber, serial.data(),
              std::min(serial.size(), sizeof token.tokenInfo.serialNumber));
  const StoreLock lock(token);
  std::printf("%s\n", lock.held() ? "held" : "not held");
  return lock.held() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view step = argc > 1 ? argv[1] : "";
  if (step == "write-soft" && argc == 2) return writeSoft();
  if (step == "count-soft" && argc == 2) return countSoft();
  if (step == "lock-usb" && argc == 3) return lockUsb(argv[2]);
  std::fprintf(stderr, "usage: store_probe write-soft | count-soft | lock-usb SERIAL\n");
  return 2;
}
