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
#include "velk/unique_fd.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex {

// This program's hold on a USB token's login (velk_login_*): taken when the
// card accepts a PIN, released when the login ends or the record goes, and
// by the process's end however it ends.
struct LoginHoldRelease {
  void operator()(velk_login* hold) const { velk_login_release(hold); }
};
using LoginHold = std::unique_ptr<velk_login, LoginHoldRelease>;

// A file of the software token's folder as it was read, kept open: while
// it is held its inode names no other file, and the folder's files are only
// ever replaced whole, so the same inode at its path later is the same
// file unchanged. No descriptor: there was none.
struct HeldSoftFile {
  std::string path;  // empty: the user has no folder for the token
  velk::UniqueFd fd;
};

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
  // The software token has no retry counter: a wrong user PIN given in
  // this process since the last good one (CKF_USER_PIN_COUNT_LOW).
  bool softUserPinFailed = false;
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
  // The token's generation when this record read it: a random id that
  // each C_InitToken gives the token, named by the software token's records
  // and carried by a USB token's store; empty for a token no initialisation
  // of this version made. Another one found later means another program
  // re-initialised the token: what this record holds (handles, sessions,
  // login) belongs to a token that is gone.
  std::string generation;
  // What tells without reading the generation that it cannot have changed:
  // the software token's records file as last read; a USB token's count of
  // card changes (velk_shared_counter) and store header when last checked.
  HeldSoftFile recordsSeen;
  std::optional<uint64_t> changesSeen;
  std::vector<uint8_t> headerSeen;
  // Another generation was found: the record is replaced by the new
  // token's once the running call ends.
  bool reinitialised = false;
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

// The software token's label while none is set.
inline constexpr char kSoftTokenLabel[] = "KivSoftToken";
// Sets the label field: the text up to its first NUL, at most 32 bytes,
// blank-padded.
void setTokenLabel(CK_TOKEN_INFO& info, std::string_view label);

// Wipes and empties the held SO PIN.
void wipeSoPin(TOKEN_STRUCT& token);

// Frees both object lists of the token.
CK_RV CII_FreeObjectsList(TOKEN_STRUCT& token);

}  // namespace halvex
