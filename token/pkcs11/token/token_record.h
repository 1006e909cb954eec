// Token records: everything Halvex knows about the token in one slot, its
// CK_TOKEN_INFO, identity, mechanism table, login state, device connection
// and the object store as last read from it.
#pragma once

#include "container_snapshot.h"
#include "device_layer.h"
#include "mechanism_table.h"
#include "object_list.h"
#include "session_record.h"
#include "pkcs11/pkcs11.h"
#include "skf/skf.h"
#include "velk/platform.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex {

// This program's hold on a USB token's login (velk_login_*): taken when the
// card accepts a PIN, released when the login ends or the record goes, and
// by the process's end however it ends.
struct LoginHoldRelease {
  void operator()(velk_login* hold) const { velk_login_release(hold); }
};
using LoginHold = std::unique_ptr<velk_login, LoginHoldRelease>;

struct TOKEN_STRUCT {
  CK_TOKEN_INFO tokenInfo{};
  uint32_t slotId = 0;   // 1 to 5
  uint32_t tokenId = 0;  // 0 the software token, 1 to 4 a USB token
  OBJECT_LIST tokenObjects;    // stored in the token's object store
  OBJECT_LIST sessionObjects;  // session objects and objects rebuilt from containers
  SESSION_LIST sessions;
  MECHANISM_LIST mechanisms;
  uint32_t sessionCounter = 0;
  uint32_t objectCounter = 0;
  uint32_t soLoggedIn = 0;
  uint32_t userLoggedIn = 0;
  // The SO PIN while the SO is logged in to a USB token: C_InitPIN sets the
  // user PIN with it. Wiped when the login ends.
  std::vector<uint8_t> soPin;
  DEVHANDLE device = nullptr;  // set exactly for token ids 1 to 4
  std::string deviceName;      // the SKF device (reader) the token follows
  // A USB token's whole serial number as the card gives it: the name of its
  // login holds on the machine. Empty when it could not be read.
  std::string serial;
  LoginHold loginHold;
  // The store as last read: its length and digest, and the ones before,
  // which the refresh compares.
  uint32_t previousStoredLength = 0;
  uint32_t storedLength = 0;
  std::array<uint8_t, 32> previousStoredDigest{};
  std::array<uint8_t, 32> storedDigest{};
  // The store's record as last read or written: what a write compares the
  // token-object list with to find this process's own changes.
  std::vector<uint8_t> storedRecord;
  // "tokendb" was found by the last read or made by the last write of the
  // store: a login need not create it.
  bool storeFileFound = false;
  // The token's stamp taken before the last complete refresh of its
  // objects: a search that finds it unchanged reads nothing more.
  std::optional<TokenStamp> searchStamp;
  // The containers as the rebuild before the latest and the latest found them.
  CONTAINER_SNAPSHOT previousContainers;
  CONTAINER_SNAPSHOT currentContainers;
};

using TokenPtr = std::unique_ptr<TOKEN_STRUCT>;

inline constexpr uint32_t kSoftTokenId = 0;
inline bool isUsbToken(const TOKEN_STRUCT& token) {
  return token.tokenId >= 1 && token.tokenId <= 4;
}

// Creates the record of token id `tokenId`; a USB token connects the device
// `deviceName`.
CK_RV CIII_CreateTokenStruct(TokenPtr* out, uint32_t tokenId, const std::string& deviceName);
// Fills the token information (and connects a USB token's device, whose
// whole serial number goes into *serial when asked for).
CK_RV CII_InitTokenInfo(uint32_t tokenId, const std::string& deviceName, CK_TOKEN_INFO* info,
                        DEVHANDLE* device, std::string* serial = nullptr);
// Ends the record: its mechanism table goes and its device is disconnected.
CK_RV CIII_DestoryTokenStruct(TokenPtr token);

// Wipes and empties the held SO PIN.
void wipeSoPin(TOKEN_STRUCT& token);

// Frees both object lists of the token.
CK_RV CII_FreeObjectsList(TOKEN_STRUCT& token);

}  // namespace halvex
