// What a read-only session may do with objects: session objects freely
// (made, copied, generated, destroyed), token objects never; private
// objects only with the user logged in. Both tokens follow the same rules.
#include "device_layer.h"
#include "module_test_support.h"

#include <functional>

namespace {

using namespace halvextest;

// Checks which object calls a read-only session may make on both slots. Each test opens a
// read-only session next to a read-write one, and runCases passes both handles to every case,
// comparing the return code with the expected one. createData and generateKey build their
// templates, setting CKA_TOKEN and CKA_PRIVATE from their flags. The cases in one list run in
// order and share the handle variables, so a later case can use or remove an object an earlier
// step made.
CK_BBOOL kYes = CK_TRUE, kNo = CK_FALSE;

CK_RV createData(CK_SESSION_HANDLE h, bool tokenObject, bool privateObject, CK_OBJECT_HANDLE* out) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BYTE value[] = {1, 2, 3};
  // The flags point at the file-level kYes and kNo, since CK_ATTRIBUTE holds a pointer to its
  // value; the four entries match the count passed below.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, tokenObject ? &kYes : &kNo, 1},
                      {CKA_PRIVATE, privateObject ? &kYes : &kNo, 1},
                      {CKA_VALUE, value, sizeof value}};
  return C_CreateObject(h, t, 4, out);
}

// The template sets only CKA_TOKEN and CKA_PRIVATE; key type and length follow from
// CKM_DES3_KEY_GEN. CKA_PRIVATE is false so that without a login only the session kind decides the
// answer.
CK_RV generateKey(CK_SESSION_HANDLE h, bool tokenObject, CK_OBJECT_HANDLE* out) {
  CK_MECHANISM m = {CKM_DES3_KEY_GEN, nullptr, 0};
  CK_ATTRIBUTE t[] = {{CKA_TOKEN, tokenObject ? &kYes : &kNo, 1}, {CKA_PRIVATE, &kNo, 1}};
  return C_GenerateKey(h, &m, t, 2, out);
}

// call gets the read-only handle first and the read-write one second; each case picks the one it
// tests.
struct RightCase {
  const char* what;
  std::function<CK_RV(CK_SESSION_HANDLE ro, CK_SESSION_HANDLE rw)> call;
  CK_RV expected;
};

void runCases(CK_SLOT_ID slot, CK_SESSION_HANDLE ro, CK_SESSION_HANDLE rw,
              const std::vector<RightCase>& cases) {
  // EXPECT_EQ lets every case run after a mismatch; the message names the slot and the case.
  for (const RightCase& c : cases) {
    EXPECT_EQ(c.call(ro, rw), c.expected) << "slot " << slot << ": " << c.what;
  }
}

class PublicSessionRights : public ModuleTest {};

TEST_F(PublicSessionRights, ReadOnlySessionsMakeSessionObjectsOnly) {
  for (const CK_SLOT_ID slot : {kSoft, kUsb}) {
    // Opened with CKF_SERIAL_SESSION alone, without CKF_RW_SESSION, so this session is read-only.
    const CK_SESSION_HANDLE ro = open(slot, CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = open(slot);
    CK_OBJECT_HANDLE h = 0, session = 0;
    // Source of both copy cases and target of the last case, which destroys it only after the
    // copies are made.
    ASSERT_EQ(createData(ro, false, false, &session), CKR_OK);
    CK_ATTRIBUTE toToken[] = {{CKA_TOKEN, &kYes, 1}};
    // No user is logged in here, so a private object is refused with CKR_USER_NOT_LOGGED_IN even
    // through the read-write session.
    runCases(slot, ro, rw,
             {
                 {"session object", [&](auto s, auto) { return createData(s, false, false, &h); },
                  CKR_OK},
                 {"token object", [&](auto s, auto) { return createData(s, true, false, &h); },
                  CKR_SESSION_READ_ONLY},
                 {"private session object",
                  [&](auto s, auto) { return createData(s, false, true, &h); },
                  CKR_USER_NOT_LOGGED_IN},
                 {"private token object, read-write",
                  [&](auto, auto w) { return createData(w, true, true, &h); },
                  CKR_USER_NOT_LOGGED_IN},
                 {"generated session key", [&](auto s, auto) { return generateKey(s, false, &h); },
                  CKR_OK},
                 {"generated token key", [&](auto s, auto) { return generateKey(s, true, &h); },
                  CKR_SESSION_READ_ONLY},
                 {"copy to a session object",
                  [&](auto s, auto) { return C_CopyObject(s, session, nullptr, 0, &h); }, CKR_OK},
                 {"copy to a token object",
                  [&](auto s, auto) { return C_CopyObject(s, session, toToken, 1, &h); },
                  CKR_SESSION_READ_ONLY},
                 {"destroy a session object",
                  [&](auto s, auto) { return C_DestroyObject(s, session); }, CKR_OK},
             });
  }
}

// With the user logged in a read-only session still changes no token object.
class UserSessionRights : public LoggedInTokens {};

TEST_F(UserSessionRights, ReadOnlySessionsLeaveTokenObjectsAlone) {
  for (const CK_SLOT_ID slot : {kSoft, kUsb}) {
    // The fixture's logged-in read-write session for this slot.
    const CK_SESSION_HANDLE rw = slot == kSoft ? soft_ : usb_;
    const CK_SESSION_HANDLE ro = open(slot, CKF_SERIAL_SESSION);
    CK_OBJECT_HANDLE h = 0, stored = 0;
    // A private token object, made read-write; the read-only cases may neither relabel nor destroy
    // it, and the last case removes it through rw.
    ASSERT_EQ(createData(rw, true, true, &stored), CKR_OK);
    CK_BYTE label[] = {'x'};
    CK_ATTRIBUTE relabel[] = {{CKA_LABEL, label, 1}};
    runCases(slot, ro, rw,
             {
                 {"private session object",
                  [&](auto s, auto) { return createData(s, false, true, &h); }, CKR_OK},
                 {"private token object", [&](auto s, auto) { return createData(s, true, true, &h); },
                  CKR_SESSION_READ_ONLY},
                 {"generated token key", [&](auto s, auto) { return generateKey(s, true, &h); },
                  CKR_SESSION_READ_ONLY},
                 {"change a token object",
                  [&](auto s, auto) { return C_SetAttributeValue(s, stored, relabel, 1); },
                  CKR_SESSION_READ_ONLY},
                 {"destroy a token object",
                  [&](auto s, auto) { return C_DestroyObject(s, stored); }, CKR_SESSION_READ_ONLY},
                 {"destroy it read-write", [&](auto, auto w) { return C_DestroyObject(w, stored); },
                  CKR_OK},
             });
  }
}

}  // namespace
