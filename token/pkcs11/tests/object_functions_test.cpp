// The object functions on the software token and a USB token: creation
// rules, 8-byte integer attributes, reading with the length protocol and
// the defaults, searching over several calls, private objects, destruction,
// objects that survive a restart, and a store lock another account keeps.
#include "device_layer.h"
#include "module_test_support.h"
#include "object_functions.h"
#include "object_store.h"
#include "slot_list.h"

#include "child_holder.h"

#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace {

using namespace halvextest;
using namespace halvex;

// Builds on ModuleTest, so each test starts with the module initialised and the emulated token in
// slot 2 initialised, with no session open. The helpers create data objects and run complete
// searches.
class Objects : public ModuleTest {
 protected:
  // A data object; 8-byte CK_ULONG class as real clients send it.
  CK_RV createData(CK_SESSION_HANDLE h, bool tokenObject, const char* label, CK_OBJECT_HANDLE* out,
                   bool privateObject = false) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL tok = tokenObject ? CK_TRUE : CK_FALSE;
    CK_BBOOL priv = privateObject ? CK_TRUE : CK_FALSE;
    CK_BYTE value[] = {1, 2, 3, 4, 5};
    // Five attributes. The label's length is strlen, so no terminator is stored, and a read gives
    // back exactly the label's characters.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &tok, 1},
                        {CKA_PRIVATE, &priv, 1},
                        {CKA_LABEL, const_cast<char*>(label), strlen(label)},
                        {CKA_VALUE, value, sizeof value}};
    return C_CreateObject(h, t, 5, out);
  }
  // Runs a complete search: init, then reads until a call returns no handle, then final. With the
  // default null template and count 0, it returns every object the session can see.
  std::vector<CK_OBJECT_HANDLE> findAll(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t = nullptr,
                                        CK_ULONG n = 0) {
    EXPECT_EQ(C_FindObjectsInit(h, t, n), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> all;
    // With room for only two handles per call, any search with more than two hits spans several
    // C_FindObjects calls, which exercises the search carrying on between calls.
    CK_OBJECT_HANDLE part[2];
    CK_ULONG got = 0;
    do {
      EXPECT_EQ(C_FindObjects(h, part, 2, &got), CKR_OK);
      all.insert(all.end(), part, part + got);
    } while (got != 0);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    return all;
  }
};

TEST_F(Objects, CreationRules) {
  // Opened without CKF_RW_SESSION, so this is a read-only session on the USB token.
  const CK_SESSION_HANDLE ro = open(2, CKF_SERIAL_SESSION);
  CK_OBJECT_HANDLE h = 0;
  // A token object needs a read-write session, even when its template is otherwise valid.
  EXPECT_EQ(createData(ro, true, "x", &h), CKR_SESSION_READ_ONLY);
  // A token object on the software token. Its handle ends in that slot's digit, 1.
  EXPECT_EQ(createData(open(1), true, "soft", &h), CKR_OK);
  EXPECT_EQ(h % 10, 1u);
  // A session object is allowed in the read-only session. Its handle's low five digits are that
  // session's handle.
  EXPECT_EQ(createData(ro, false, "session", &h), CKR_OK);
  EXPECT_EQ(h % 100000, ro);  // based on the session handle
  // A private object is refused when the session's user has not logged in.
  EXPECT_EQ(createData(open(2), true, "priv", &h, true), CKR_USER_NOT_LOGGED_IN);

  CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
  CK_KEY_TYPE ec = CKK_EC, rsa = CKK_RSA;
  CK_BYTE modulus[4] = {0xC0, 1, 2, 3};
  // An RSA public key without CKA_MODULUS is incomplete. A modulus on an EC key is a value that
  // key type does not take. A template without CKA_CLASS is incomplete. An X.509 certificate
  // without CKA_VALUE is still accepted.
  CK_ATTRIBUTE noModulus[] = {{CKA_CLASS, &pub, sizeof pub}, {CKA_KEY_TYPE, &rsa, sizeof rsa}};
  EXPECT_EQ(C_CreateObject(ro, noModulus, 2, &h), CKR_TEMPLATE_INCOMPLETE);
  CK_ATTRIBUTE ecKey[] = {{CKA_CLASS, &pub, sizeof pub}, {CKA_KEY_TYPE, &ec, sizeof ec},
                          {CKA_MODULUS, modulus, 4}};
  EXPECT_EQ(C_CreateObject(ro, ecKey, 3, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_ATTRIBUTE noClass[] = {{CKA_MODULUS, modulus, 4}};
  EXPECT_EQ(C_CreateObject(ro, noClass, 1, &h), CKR_TEMPLATE_INCOMPLETE);
  CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_ATTRIBUTE certNoValue[] = {{CKA_CLASS, &cert, sizeof cert},
                                {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
  EXPECT_EQ(C_CreateObject(ro, certNoValue, 2, &h), CKR_OK);
  // Integer attributes: 4 or 8 bytes, the high half zero.
  CK_ULONG big = 0x100000001ul;
  // The value 0x100000001 is refused for its nonzero high half, whatever its low half holds.
  CK_ATTRIBUTE badClass[] = {{CKA_CLASS, &big, sizeof big}};
  EXPECT_EQ(C_CreateObject(ro, badClass, 1, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  uint16_t shortClass = 0;
  // Two bytes is neither of the accepted integer lengths, 4 or 8.
  CK_ATTRIBUTE twoBytes[] = {{CKA_CLASS, &shortClass, 2}};
  EXPECT_EQ(C_CreateObject(ro, twoBytes, 1, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  // A stated length with no buffer behind it.
  CK_ATTRIBUTE nullValue[] = {{CKA_CLASS, nullptr, 8}};
  EXPECT_EQ(C_CreateObject(ro, nullValue, 1, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  // A null template with a nonzero count is an argument error, not a template error.
  EXPECT_EQ(C_CreateObject(ro, nullptr, 1, &h), CKR_ARGUMENTS_BAD);
}

TEST_F(Objects, ReadingValuesLengthsAndDefaults) {
  const CK_SESSION_HANDLE s = open(2);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(createData(s, false, "Label", &h), CKR_OK);
  // 99 is not CKO_DATA, so reading CKO_DATA back afterwards proves the value was written.
  CK_OBJECT_CLASS cls = 99;
  char label[4];
  CK_BYTE id[8];
  // The label entry asks for its length only, since its pValue is null. CKA_APPLICATION was never
  // set, so it answers with its default.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_LABEL, nullptr, 0},
                      {CKA_APPLICATION, id, sizeof id},
                      {CKA_ID, id, sizeof id}};
  // CKA_ID is no data attribute: its entry is marked and the others answered.
  ASSERT_EQ(C_GetAttributeValue(s, h, t, 4), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(cls, CKO_DATA);
  EXPECT_EQ(t[0].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(t[1].ulValueLen, 5u);
  EXPECT_EQ(t[2].ulValueLen, 0u);                         // empty default
  EXPECT_EQ(t[2].pValue, id);                             // the pointer is not written
  EXPECT_EQ(t[3].ulValueLen, CK_UNAVAILABLE_INFORMATION); // not a data attribute
  // The label's 5 bytes do not fit in 4. The value entry claims 77 bytes but is given only the 5
  // it needs, written into id.
  CK_ATTRIBUTE shortBuffer[] = {{CKA_LABEL, label, 4}, {CKA_VALUE, id, 77}};
  EXPECT_EQ(C_GetAttributeValue(s, h, shortBuffer, 2), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortBuffer[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(shortBuffer[1].ulValueLen, 5u);  // answered after the short entry
  // id[4] is the value's fifth byte, 5, which shows that the entry after the short one was still
  // filled.
  EXPECT_EQ(id[4], 5);
  // A one-byte default into a buffer of length 0.
  CK_BBOOL b = 9;
  // CKA_MODIFIABLE was never set, so its default TRUE is answered. b keeps its 9 until the stated
  // length allows one byte.
  CK_ATTRIBUTE modifiable[] = {{CKA_MODIFIABLE, &b, 0}};
  EXPECT_EQ(C_GetAttributeValue(s, h, modifiable, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(b, 9);
  modifiable[0].ulValueLen = 1;
  EXPECT_EQ(C_GetAttributeValue(s, h, modifiable, 1), CKR_OK);
  EXPECT_EQ(b, 1);
  CK_ULONG size = 0;
  // Reads as a 20-byte base plus 16 bytes for each of the five attributes, plus the value bytes: 4
  // for the class (the 8-byte CK_ULONG counted as 4), 1 each for CKA_TOKEN and CKA_PRIVATE, 5 for
  // "Label" and 5 for the value. That is 116 in all.
  ASSERT_EQ(C_GetObjectSize(s, h, &size), CKR_OK);
  EXPECT_EQ(size, 20u + 16 * 5 + 4 + 1 + 1 + 5 + 5);
  // h + 10 keeps the handle's last digit but names no object.
  EXPECT_EQ(C_GetAttributeValue(s, h + 10, t, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(Objects, SensitiveKeyPartsAreNotReturned) {
  const CK_SESSION_HANDLE s = open(2);
  // A DES3 secret key created with CKA_SENSITIVE TRUE.
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_DES3;
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE key[24] = {7};
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_VALUE, key, sizeof key}, {CKA_SENSITIVE, &yes, 1}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObject(s, t, 4, &h), CKR_OK);
  CK_BYTE out[24] = {};
  CK_KEY_TYPE readType = 0;
  CK_ATTRIBUTE read[] = {{CKA_VALUE, out, sizeof out}, {CKA_KEY_TYPE, &readType, sizeof readType}};
  // The value entry is marked unavailable while the key type beside it is still answered, and the
  // call as a whole reports the sensitive attribute.
  EXPECT_EQ(C_GetAttributeValue(s, h, read, 2), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(read[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(readType, CKK_DES3);
  CK_ULONG size = 0;
  // The object's size is refused for a sensitive key as well.
  EXPECT_EQ(C_GetObjectSize(s, h, &size), CKR_INFORMATION_SENSITIVE);
  // The key value never reaches the log.
  EXPECT_EQ(debugLog().find("07 00 00 00 00 00 00 00"), std::string::npos);
}

TEST_F(Objects, SearchOverSeveralCallsAndPrivateObjects) {
  const CK_SESSION_HANDLE s = open(2);
  // The USB token's user PIN. The login lets the private object below be created and found.
  ASSERT_EQ(C_Login(s, CKU_USER, utf8("40620937"), 8), CKR_OK);
  CK_OBJECT_HANDLE h = 0;
  // Three session objects, one public token object and one private token object: five in all.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(createData(s, false, "session", &h), CKR_OK);
  ASSERT_EQ(createData(s, true, "token", &h), CKR_OK);
  ASSERT_EQ(createData(s, true, "private", &h, true), CKR_OK);
  // Five hits read two at a time take three calls that return handles and a last one that returns
  // none.
  EXPECT_EQ(findAll(s).size(), 5u);
  CK_OBJECT_HANDLE part[2];
  CK_ULONG got = 0;
  // The search was closed by findAll, so continuing it is refused.
  EXPECT_EQ(C_FindObjects(s, part, 2, &got), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  // Only one search can be open in a session at a time.
  EXPECT_EQ(C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
  ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
  // By label (the objects' handles end in the slot digit).
  const char* wanted = "token";
  CK_ATTRIBUTE byLabel[] = {{CKA_LABEL, const_cast<char*>(wanted), 5}};
  // The 5-byte label without a terminator matches "token" only.
  const auto found = findAll(s, byLabel, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0] % 10, 2u);
  // The module's own store writes reload nothing: the handles that
  // C_CreateObject gave out are the ones the searches find, on both tokens.
  CK_OBJECT_HANDLE created = 0;
  // The handle returned at creation must be the same one the search later reports.
  ASSERT_EQ(createData(s, true, "mine", &created), CKR_OK);
  CK_ATTRIBUTE byMine[] = {{CKA_LABEL, const_cast<char*>("mine"), 4}};
  EXPECT_EQ(findAll(s, byMine, 1), std::vector<CK_OBJECT_HANDLE>{created});
  // The software token gets its own "mine". Each search stays within its own session's token.
  const CK_SESSION_HANDLE soft = open(1);
  ASSERT_EQ(createData(soft, true, "mine", &created), CKR_OK);
  EXPECT_EQ(findAll(soft, byMine, 1), std::vector<CK_OBJECT_HANDLE>{created});
  ASSERT_EQ(C_DestroyObject(s, findAll(s, byMine, 1).at(0)), CKR_OK);
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &data, sizeof data}};
  // After the USB "mine" is destroyed, what remains is the three session objects, "token" and
  // "private". The software token's "mine" is not counted.
  EXPECT_EQ(findAll(s, byClass, 1).size(), 5u);
  // Without a login the private object is not found.
  ASSERT_EQ(C_Logout(s), CKR_OK);
  // Logged out, the private object drops out of the unrestricted search.
  EXPECT_EQ(findAll(s).size(), 4u);
}

TEST_F(Objects, DestroyAndTheStoreAcrossARestart) {
  const CK_SESSION_HANDLE soft = open(1);
  const CK_SESSION_HANDLE usb = open(2);
  CK_OBJECT_HANDLE a = 0, b = 0, c = 0;
  ASSERT_EQ(createData(soft, true, "soft-keep", &a), CKR_OK);
  ASSERT_EQ(createData(usb, true, "usb-keep", &b), CKR_OK);
  ASSERT_EQ(createData(usb, true, "usb-drop", &c), CKR_OK);
  // A second destroy of the same handle finds nothing.
  ASSERT_EQ(C_DestroyObject(usb, c), CKR_OK);
  EXPECT_EQ(C_DestroyObject(usb, c), CKR_OBJECT_HANDLE_INVALID);
  CK_OBJECT_HANDLE s = 0;
  // A session object made through one read-only session is destroyed through another on the same
  // slot. Destroying a session object needs no read-write session.
  ASSERT_EQ(createData(open(2, CKF_SERIAL_SESSION), false, "session", &s), CKR_OK);
  EXPECT_EQ(C_DestroyObject(open(2, CKF_SERIAL_SESSION), s), CKR_OK);

  // The restart drops every session and session object. Only the undestroyed token objects come
  // back, each on its own token.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Reads each visible object's label and keeps the returned length, since labels carry no
  // terminator.
  const auto labels = [&](CK_SESSION_HANDLE h) {
    std::vector<std::string> out;
    for (CK_OBJECT_HANDLE o : findAll(h)) {
      char text[32] = {};
      CK_ATTRIBUTE t[] = {{CKA_LABEL, text, sizeof text}};
      EXPECT_EQ(C_GetAttributeValue(h, o, t, 1), CKR_OK);
      out.emplace_back(text, t[0].ulValueLen);
    }
    return out;
  };
  EXPECT_EQ(labels(open(1)), std::vector<std::string>{"soft-keep"});
  EXPECT_EQ(labels(open(2)), std::vector<std::string>{"usb-keep"});
}

TEST_F(Objects, CopyAndChangeWithTheirRules) {
  const CK_SESSION_HANDLE rw = open(2);
  const CK_SESSION_HANDLE ro = open(2, CKF_SERIAL_SESSION);
  CK_OBJECT_HANDLE src = 0, copy = 0;
  // A public, modifiable session object on the USB token.
  ASSERT_EQ(createData(rw, false, "source", &src), CKR_OK);
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // A copy keeps the source's attributes, with the template's changes.
  CK_ATTRIBUTE relabel[] = {{CKA_LABEL, const_cast<char*>("copied"), 6}};
  // The copy gets a handle of its own that still ends in the slot digit, 2.
  ASSERT_EQ(C_CopyObject(rw, src, relabel, 1, &copy), CKR_OK);
  EXPECT_NE(copy, src);
  EXPECT_EQ(copy % 10, 2u);
  char text[16] = {};
  CK_BYTE value[8] = {};
  CK_ATTRIBUTE read[] = {{CKA_LABEL, text, sizeof text}, {CKA_VALUE, value, sizeof value}};
  ASSERT_EQ(C_GetAttributeValue(rw, copy, read, 2), CKR_OK);
  EXPECT_EQ(std::string(text, read[0].ulValueLen), "copied");
  // The value's five bytes came along from the source.
  EXPECT_EQ(read[1].ulValueLen, 5u);
  // Refusals of copies and changes.
  CK_ATTRIBUTE toToken[] = {{CKA_TOKEN, &yes, 1}};
  CK_ATTRIBUTE makePrivate[] = {{CKA_PRIVATE, &yes, 1}};
  CK_ATTRIBUTE makePublic[] = {{CKA_PRIVATE, &no, 1}};
  CK_ATTRIBUTE fixed[] = {{CKA_MODIFIABLE, &no, 1}};
  CK_ULONG eightByteClass = CKO_DATA;
  // Three bytes is not a valid integer length, whatever the value.
  CK_ATTRIBUTE badInt[] = {{CKA_CLASS, &eightByteClass, 3}};
  // A read-only session can neither copy into the store nor change CKA_TOKEN.
  EXPECT_EQ(C_CopyObject(ro, src, toToken, 1, &copy), CKR_SESSION_READ_ONLY);
  // Without a login, neither a copy nor a change may make an object private.
  EXPECT_EQ(C_CopyObject(rw, src, makePrivate, 1, &copy), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_CopyObject(rw, src, relabel, 1, nullptr), CKR_ARGUMENTS_BAD);
  // 12345672 ends in slot digit 2 but names no object.
  EXPECT_EQ(C_CopyObject(rw, 12345672, relabel, 1, &copy), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_SetAttributeValue(ro, src, toToken, 1), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(C_SetAttributeValue(rw, src, makePrivate, 1), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_SetAttributeValue(rw, src, badInt, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(C_SetAttributeValue(rw, src, nullptr, 1), CKR_ARGUMENTS_BAD);
  // Private stays private; an object made unmodifiable stays so.
  ASSERT_EQ(C_Login(rw, CKU_USER, utf8("40620937"), 8), CKR_OK);
  // Once logged in, the source can become private. From then on, making it public again is
  // inconsistent, whether by change or by copy.
  ASSERT_EQ(C_SetAttributeValue(rw, src, makePrivate, 1), CKR_OK);
  EXPECT_EQ(C_SetAttributeValue(rw, src, makePublic, 1), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(C_CopyObject(rw, src, makePublic, 1, &copy), CKR_TEMPLATE_INCONSISTENT);
  // The earlier copy becomes unmodifiable. After that, even its label is read-only.
  ASSERT_EQ(C_SetAttributeValue(rw, copy, fixed, 1), CKR_OK);
  EXPECT_EQ(C_SetAttributeValue(rw, copy, relabel, 1), CKR_ATTRIBUTE_READ_ONLY);

  // A session object moved to the store by CKA_TOKEN keeps its handle and
  // survives a restart; a copy made a token object too.
  CK_ATTRIBUTE moveAndRename[] = {{CKA_TOKEN, &yes, 1},
                                  {CKA_LABEL, const_cast<char*>("moved"), 5}};
  // CKA_TOKEN and the label change in one call. The search by the new label shows the object kept
  // src's handle after moving into the store.
  ASSERT_EQ(C_SetAttributeValue(rw, src, moveAndRename, 2), CKR_OK);
  CK_ATTRIBUTE byMoved[] = {{CKA_LABEL, const_cast<char*>("moved"), 5}};
  EXPECT_EQ(findAll(rw, byMoved, 1), std::vector<CK_OBJECT_HANDLE>{src});
  CK_OBJECT_HANDLE tokenCopy = 0;
  CK_ATTRIBUTE copyToToken[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_LABEL, const_cast<char*>("token copy"), 10}};
  // Copying from the unmodifiable copy is allowed. The token copy keeps its source's
  // CKA_MODIFIABLE FALSE.
  ASSERT_EQ(C_CopyObject(rw, copy, copyToToken, 2, &tokenCopy), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE again = open(2);
  // The moved object is private now, so it is found only after a new login.
  ASSERT_EQ(C_Login(again, CKU_USER, utf8("40620937"), 8), CKR_OK);
  EXPECT_EQ(findAll(again, byMoved, 1).size(), 1u);
  CK_ATTRIBUTE byCopy[] = {{CKA_LABEL, const_cast<char*>("token copy"), 10}};
  const auto copies = findAll(again, byCopy, 1);
  ASSERT_EQ(copies.size(), 1u);
  // Moved back out of the store: gone after the next restart.
  CK_ATTRIBUTE toSession[] = {{CKA_TOKEN, &no, 1}};
  // The token copy is unmodifiable, so even its CKA_TOKEN cannot change. The moved object is still
  // modifiable, so it can leave the store.
  EXPECT_EQ(C_SetAttributeValue(again, copies[0], toSession, 1), CKR_ATTRIBUTE_READ_ONLY);
  const auto moved = findAll(again, byMoved, 1);
  ASSERT_EQ(C_SetAttributeValue(again, moved.at(0), toSession, 1), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE third = open(2);
  ASSERT_EQ(C_Login(third, CKU_USER, utf8("40620937"), 8), CKR_OK);
  // After this restart the object moved out of the store is gone, while the token copy remains.
  EXPECT_TRUE(findAll(third, byMoved, 1).empty());
  EXPECT_EQ(findAll(third, byCopy, 1).size(), 1u);
}

// Another process replaces the software store with one of the same length:
// the next search sees its objects, and this process's next write keeps them.
TEST_F(Objects, AStoreChangedByASecondProcess) {
  const CK_SESSION_HANDLE s = open(1);
  CK_OBJECT_HANDLE mine = 0;
  // A token object on the software token, which the child will destroy.
  ASSERT_EQ(createData(s, true, "parent", &mine), CKR_OK);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child inherits the parent's initialised state, finalises it first, and reports only
  // through its exit status. _exit skips the static destructors and atexit handlers it shares with
  // the parent.
  if (child == 0) {
    // The child starts the library afresh, as a second process does.
    C_Finalize(nullptr);
    bool ok = C_Initialize(nullptr) == CKR_OK;
    CK_SESSION_HANDLE h = 0;
    ok = ok && C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) == CKR_OK;
    CK_ATTRIBUTE byParent[] = {{CKA_LABEL, const_cast<char*>("parent"), 6}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    // Finds "parent" by label, expects exactly one hit, and destroys it.
    ok = ok && C_FindObjectsInit(h, byParent, 1) == CKR_OK &&
         C_FindObjects(h, &found, 1, &count) == CKR_OK && count == 1 &&
         C_FindObjectsFinal(h) == CKR_OK && C_DestroyObject(h, found) == CKR_OK;
    CK_OBJECT_HANDLE made = 0;
    ok = ok && createData(h, true, "child1", &made) == CKR_OK;  // the same length
    ok = ok && C_Finalize(nullptr) == CKR_OK;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // The child's store change is complete once the child has exited.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  CK_ATTRIBUTE byParent[] = {{CKA_LABEL, const_cast<char*>("parent"), 6}};
  CK_ATTRIBUTE byChild[] = {{CKA_LABEL, const_cast<char*>("child1"), 6}};
  // The parent's search takes in the replaced store: "parent" is gone and "child1" is present.
  EXPECT_TRUE(findAll(s, byParent, 1).empty());
  EXPECT_EQ(findAll(s, byChild, 1).size(), 1u);
  char text[8] = {};
  CK_ATTRIBUTE read[] = {{CKA_LABEL, text, sizeof text}};
  // The parent's own handle for the destroyed object no longer reads.
  EXPECT_EQ(C_GetAttributeValue(s, mine, read, 1), CKR_OBJECT_HANDLE_INVALID);
  CK_OBJECT_HANDLE later = 0;
  // This write starts from the store as the child left it, so "child1" survives it.
  ASSERT_EQ(createData(s, true, "later", &later), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE again = open(1);
  EXPECT_EQ(findAll(again, byChild, 1).size(), 1u);
  CK_ATTRIBUTE byLater[] = {{CKA_LABEL, const_cast<char*>("later"), 5}};
  EXPECT_EQ(findAll(again, byLater, 1).size(), 1u);
  // Exactly "child1" and "later" remain after the restart.
  EXPECT_EQ(findAll(again).size(), 2u);
}

// Two processes creating objects in one store at the same time: each
// write takes the others' objects along, none is lost.
TEST_F(Objects, TwoProcessesCreatingAtOnceKeepEveryObject) {
  struct Case {
    CK_SLOT_ID slot;
    int each;
  } cases[] = {{kSoft, 100}, {kUsb, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    int go[2];
    // The pipe is a start gate: each child blocks in read until every write end of the pipe is
    // closed.
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int n = 0; n < 2; ++n) {
      children[n] = fork();
      ASSERT_GE(children[n], 0);
      if (children[n] == 0) {
        // Each child drops its own write end first. Otherwise its own copy would keep the read
        // from ever reaching end of file.
        close(go[1]);
        C_Finalize(nullptr);
        bool ok = C_Initialize(nullptr) == CKR_OK;
        CK_SESSION_HANDLE h = 0;
        ok = ok && C_OpenSession(c.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &h) == CKR_OK;
        char start = 0;
        // A read returning 0 is end of file. A byte or an error counts as a failure.
        ok = ok && read(go[0], &start, 1) == 0;  // both start when the parent closes the pipe
        // Stops at the first failed creation.
        for (int i = 0; ok && i < c.each; ++i) {
          const std::string label = "p" + std::to_string(n) + "-" + std::to_string(i);
          CK_OBJECT_HANDLE made = 0;
          ok = createData(h, true, label.c_str(), &made) == CKR_OK;
        }
        // C_Finalize is placed first so that the && short circuit cannot skip it after a failure.
        ok = C_Finalize(nullptr) == CKR_OK && ok;
        _exit(ok ? 0 : 1);
      }
    }
    // Closing both ends once both children exist releases the two of them together.
    close(go[0]);
    close(go[1]);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The restart reads the store afresh. Finding 2 × each objects means neither child's writes
    // dropped the other's.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(findAll(open(c.slot)).size(), 2u * c.each);
  }
}

// A store that would not read back once written is refused as full, the
// objects stored before stay.
TEST_F(Objects, AFullCardStoreIsDeviceMemory) {
  const CK_SESSION_HANDLE s = open(kUsb);
  CK_OBJECT_HANDLE first = 0, h = 0;
  ASSERT_EQ(createData(s, true, "first", &first), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  // Each object carries 4096 zero bytes, so the store fills after a limited number of creations.
  std::vector<CK_BYTE> zeros(4096, 0);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_VALUE, zeros.data(), zeros.size()}};
  CK_RV rv = CKR_OK;
  int made = 0;
  // Makes up to 100 creations, stopping at the first result other than CKR_OK, which rv keeps.
  for (; made < 100 && (rv = C_CreateObject(s, t, 3, &h)) == CKR_OK; ++made) {
  }
  EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
  // More than 50 objects must fit before the store is refused.
  EXPECT_GT(made, 50);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Every accepted object plus "first" is still there after a restart.
  EXPECT_EQ(findAll(open(kUsb)).size(), made + 1u);
}

// A change whose store write fails is undone in memory: the object keeps
// its attributes and its list, a failed copy leaves no object, and the
// store still holds what it held.
TEST_F(Objects, AFailedStoreWriteUndoesTheChange) {
  const CK_SESSION_HANDLE s = open(2);
  CK_OBJECT_HANDLE stored = 0, session = 0, copy = 0;
  ASSERT_EQ(createData(s, true, "stored", &stored), CKR_OK);
  ASSERT_EQ(createData(s, false, "session", &session), CKR_OK);
  // The slot's internal record, used to inspect the token's object lists directly.
  SLOT_LIST* slot = nullptr;
  ASSERT_EQ(CII_GetSlotInfoBySlotId(2, &slot), CKR_OK);
  TOKEN_STRUCT& token = *slot->token;
  const auto labelOf = [&](CK_OBJECT_HANDLE h) {
    char text[16] = {};
    CK_ATTRIBUTE t[] = {{CKA_LABEL, text, sizeof text}};
    EXPECT_EQ(C_GetAttributeValue(s, h, t, 1), CKR_OK);
    return std::string(text, t[0].ulValueLen);
  };
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE relabel[] = {{CKA_LABEL, const_cast<char*>("changed"), 7}};
  CK_ATTRIBUTE toToken[] = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, const_cast<char*>("changed"), 7}};
  CK_ATTRIBUTE toSession[] = {{CKA_TOKEN, &no, 1}, {CKA_LABEL, const_cast<char*>("changed"), 7}};
  // Each case writes to the store file, so each one meets the fault queued before it.
  struct Case {
    const char* what;
    std::function<CK_RV()> call;
  } cases[] = {
      {"set a stored object", [&] { return C_SetAttributeValue(s, stored, relabel, 1); }},
      {"move into the store", [&] { return C_SetAttributeValue(s, session, toToken, 2); }},
      {"move out of the store", [&] { return C_SetAttributeValue(s, stored, toSession, 2); }},
      {"copy a stored object", [&] { return C_CopyObject(s, stored, relabel, 1, &copy); }},
      {"copy into the store", [&] { return C_CopyObject(s, session, toToken, 2, &copy); }},
      {"destroy", [&] { return C_DestroyObject(s, stored); }},
  };
  for (const Case& c : cases) {
    // A fault is queued on the emulated reader before every case, so each call meets exactly one.
    sim_.addFault(reader(0), "answer status 6A84 3A");  // the store file cannot be written
    EXPECT_EQ(c.call(), CKR_GENERAL_ERROR) << c.what;
    // The queue is empty afterwards, so the call did reach the card.
    EXPECT_TRUE(sim_.pendingFaults(reader(0)).empty()) << c.what;
    EXPECT_EQ(labelOf(stored), "stored") << c.what;
    EXPECT_EQ(labelOf(session), "session") << c.what;
    EXPECT_NE(findObject(token.tokenObjects, stored), nullptr) << c.what;
    EXPECT_NE(findObject(token.sessionObjects, session), nullptr) << c.what;
    // A failed copy adds no node, and a failed move or destroy loses none.
    EXPECT_EQ(token.tokenObjects.size() + token.sessionObjects.size(), 2u) << c.what;
  }
  // After a restart the store holds only what it held before the cases: "stored".
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE again = open(2);
  const auto found = findAll(again);
  ASSERT_EQ(found.size(), 1u);
  char text[16] = {};
  CK_ATTRIBUTE t[] = {{CKA_LABEL, text, sizeof text}};
  ASSERT_EQ(C_GetAttributeValue(again, found[0], t, 1), CKR_OK);
  EXPECT_EQ(std::string(text, t[0].ulValueLen), "stored");
}

// Another account keeping the USB store lock (the whole lock folder, or the
// token's own lock file) fails a write after a bounded wait, with nothing
// written, instead of stalling it; once it lets go, writes go through.
TEST_F(Objects, AStoreLockKeptByAnotherAccountFailsTheWriteOnly) {
  // Dropping to another account and opening the lock as that account needs root.
  if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const CK_SESSION_HANDLE s = open(2);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(createData(s, true, "first", &h), CKR_OK);  // makes the lock folder and file
  // The lock folder under the emulated root. The first write left exactly one lock file in it.
  const fs::path folder = sim_.root() / "c" / "halvex" / "lock";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const struct {
    const char* what;
    fs::path held;
  } cases[] = {{"the lock folder", folder}, {"the token's lock file", files[0]}};
  // The objects expected in the store: "first", plus one "after" for each case.
  size_t stored = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda opens the path while still root, drops the supplementary groups, then switches
    // group and user ids to 65534, and takes a non-blocking exclusive flock. An empty result
    // reports failure. Otherwise the returned callable closes the descriptor, which releases the
    // lock.
    ChildHolder other([path = c.held]() -> GiveBack {
      // Opened before root is left: the account needs no way to the folder.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool locked = fd >= 0 && setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                          setresuid(65534, 65534, 65534) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (!locked) return {};
      return [fd] { return close(fd); };
    });
    // The refusal below only means something if the lock is really held.
    ASSERT_TRUE(other.held());
    // The write is refused while the other account keeps the lock.
    EXPECT_EQ(createData(s, true, "refused", &h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(other.releaseAndReap(), 0);
    EXPECT_EQ(findAll(s).size(), stored) << "nothing was written while it was kept";
    // Once the lock is released, the next write goes through.
    EXPECT_EQ(createData(s, true, "after", &h), CKR_OK);
    ++stored;
  }
  EXPECT_EQ(findAll(s).size(), stored);
}

// Handles stay found as their objects move between the session and the
// token lists (a changed CKA_TOKEN, copies), are destroyed, and are taken
// in again from a store another writer changed; a handle whose object is
// gone is invalid, and every node the token holds is found as itself.
TEST_F(Objects, HandlesStayFoundThroughMovesDestructionAndReloads) {
  const CK_SESSION_HANDLE s = open(kSoft);
  std::map<std::string, CK_OBJECT_HANDLE> made;
  // Labels starting with 't' become token objects and the others session objects.
  for (const char* label : {"s1", "s2", "s3", "t1", "t2", "t3"}) {
    ASSERT_EQ(createData(s, label[0] == 't', label, &made[label]), CKR_OK) << label;
  }
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE toToken[] = {{CKA_TOKEN, &yes, 1}};
  CK_ATTRIBUTE toSession[] = {{CKA_TOKEN, &no, 1}};
  // s1 moves into the store and t1 out of it. c1 is a token copy of s2, c2 a session copy of t2,
  // and s3 and t3 are destroyed. That leaves s1, t2 and c1 in the store file.
  ASSERT_EQ(C_SetAttributeValue(s, made["s1"], toToken, 1), CKR_OK);
  ASSERT_EQ(C_SetAttributeValue(s, made["t1"], toSession, 1), CKR_OK);
  CK_ATTRIBUTE copyIn[] = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, const_cast<char*>("c1"), 2}};
  CK_ATTRIBUTE copyOut[] = {{CKA_TOKEN, &no, 1}, {CKA_LABEL, const_cast<char*>("c2"), 2}};
  ASSERT_EQ(C_CopyObject(s, made["s2"], copyIn, 2, &made["c1"]), CKR_OK);
  ASSERT_EQ(C_CopyObject(s, made["t2"], copyOut, 2, &made["c2"]), CKR_OK);
  ASSERT_EQ(C_DestroyObject(s, made["s3"]), CKR_OK);
  ASSERT_EQ(C_DestroyObject(s, made["t3"]), CKR_OK);

  // Another writer drops "t2" from the store and adds "other".
  const std::string path = softStorePath();
  std::vector<uint8_t> record;
  {
    std::ifstream in(path, std::ios::binary);
    record.assign(std::istreambuf_iterator<char>(in), {});
  }
  // parseObjects gives one attribute list for each stored object.
  auto stored = parseObjects(record);
  ASSERT_TRUE(stored.has_value());
  const auto labelIs = [](const ATTRIBUTE_LIST& a, const std::string& label) {
    const Attribute* l = CII_SearchAttributeList(CKA_LABEL, a);
    return l != nullptr && std::string(l->value.begin(), l->value.end()) == label;
  };
  ASSERT_EQ(std::erase_if(*stored, [&](const ATTRIBUTE_LIST& a) { return labelIs(a, "t2"); }), 1u);
  // "other" is a copy of the first stored record with only its label changed.
  ATTRIBUTE_LIST other = stored->front();
  CII_SearchAttributeList(CKA_LABEL, other)->value = {'o', 't', 'h', 'e', 'r'};
  stored->push_back(other);
  // The rebuilt file is a four-byte count, with only its first byte set, followed by each object's
  // record.
  std::vector<uint8_t> changed = {static_cast<uint8_t>(stored->size()), 0, 0, 0};
  for (const ATTRIBUTE_LIST& a : *stored) appendObjectRecord(a, changed);
  {
    // The file is written beside the store and then renamed over it, so the store is replaced as a
    // whole.
    std::ofstream out(path + ".new", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
  }
  std::filesystem::rename(path + ".new", path);

  const auto labelOf = [](CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, std::string* label) {
    char text[16] = {};
    CK_ATTRIBUTE t[] = {{CKA_LABEL, text, sizeof text}};
    const CK_RV rv = C_GetAttributeValue(session, h, t, 1);
    if (rv == CKR_OK) *label = std::string(text, t[0].ulValueLen);
    return rv;
  };
  // The search takes the change in; every handle it gives reads back.
  std::set<std::string> labels;
  // The unrestricted search takes in the rewritten store. Each handle reads back, no label appears
  // twice, and every object but "other" kept the handle it got when made or copied.
  for (CK_OBJECT_HANDLE h : findAll(s)) {
    std::string label;
    ASSERT_EQ(labelOf(s, h, &label), CKR_OK) << h;
    EXPECT_TRUE(labels.insert(label).second) << label;
    if (label != "other") {
      EXPECT_EQ(h, made[label]) << label << " changed its handle";
    }
  }
  EXPECT_EQ(labels, (std::set<std::string>{"s1", "s2", "t1", "c1", "c2", "other"}));
  // s3 and t3 were destroyed here and t2 was dropped by the other writer. Reading and destroying
  // find nothing for any of them.
  for (const char* gone : {"s3", "t3", "t2"}) {
    std::string label;
    EXPECT_EQ(labelOf(s, made[gone], &label), CKR_OBJECT_HANDLE_INVALID) << gone;
    EXPECT_EQ(C_DestroyObject(s, made[gone]), CKR_OBJECT_HANDLE_INVALID) << gone;
  }
  SLOT_LIST* slot = nullptr;
  ASSERT_EQ(CII_GetSlotInfoBySlotId(kSoft, &slot), CKR_OK);
  TOKEN_STRUCT& token = *slot->token;
  // In each list, every node is found by its own handle. Each handle made above is found exactly
  // when a node in that list holds it.
  for (OBJECT_LIST* list : {&token.sessionObjects, &token.tokenObjects}) {
    for (ObjectNode& n : *list) EXPECT_EQ(findObject(*list, n.handle), &n) << n.handle;
    // A handle whose node left the list is not found there any more.
    for (const auto& [label, h] : made) {
      const bool held = std::any_of(list->begin(), list->end(),
                                    [h = h](const ObjectNode& n) { return n.handle == h; });
      EXPECT_EQ(findObject(*list, h) != nullptr, held) << label;
    }
  }
  EXPECT_EQ(token.tokenObjects.size(), 3u);  // s1, c1 and other
  EXPECT_EQ(token.sessionObjects.size(), 3u);  // s2, t1 and c2

  // After a restart the stored objects are found and read by new handles.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE again = open(kSoft);
  labels.clear();
  for (CK_OBJECT_HANDLE h : findAll(again)) {
    std::string label;
    ASSERT_EQ(labelOf(again, h, &label), CKR_OK) << h;
    labels.insert(label);
  }
  EXPECT_EQ(labels, (std::set<std::string>{"s1", "c1", "other"}));
}

// CKA_SENSITIVE can only become TRUE and CKA_EXTRACTABLE only FALSE, by a
// change or a copy; once either guards a key, its secret value is not read.
TEST_F(Objects, SensitiveOnlyRisesAndExtractableOnlyFalls) {
  const CK_SESSION_HANDLE s = open(2);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_DES3;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_BYTE key[24] = {1, 2, 3};
  // Each key starts not sensitive and extractable, so only the changes under test guard it.
  const auto makeKey = [&] {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, key, sizeof key}, {CKA_SENSITIVE, &no, 1},
                        {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(s, t, 5, &h), CKR_OK);
    return h;
  };
  // On success the bytes must equal the key. When refused, the entry must be marked unavailable.
  const auto valueRead = [&](CK_OBJECT_HANDLE h) {
    CK_BYTE out[24] = {};
    CK_ATTRIBUTE t[] = {{CKA_VALUE, out, sizeof out}};
    const CK_RV rv = C_GetAttributeValue(s, h, t, 1);
    if (rv == CKR_OK) {
      EXPECT_EQ(std::memcmp(out, key, sizeof key), 0);
    } else if (rv == CKR_ATTRIBUTE_SENSITIVE) {
      EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    }
    return rv;
  };
  CK_ATTRIBUTE sensitive[] = {{CKA_SENSITIVE, &yes, 1}};
  CK_ATTRIBUTE notSensitive[] = {{CKA_SENSITIVE, &no, 1}};
  CK_ATTRIBUTE extractable[] = {{CKA_EXTRACTABLE, &yes, 1}};
  CK_ATTRIBUTE notExtractable[] = {{CKA_EXTRACTABLE, &no, 1}};
  CK_OBJECT_HANDLE copy = 0;

  const CK_OBJECT_HANDLE a = makeKey();
  EXPECT_EQ(valueRead(a), CKR_OK);
  EXPECT_EQ(C_SetAttributeValue(s, a, notSensitive, 1), CKR_OK);  // FALSE to FALSE
  // Once sensitive, the value is unreadable and the flag cannot go back, whether by change or by
  // copy. A plain copy stays sensitive.
  EXPECT_EQ(C_SetAttributeValue(s, a, sensitive, 1), CKR_OK);
  EXPECT_EQ(valueRead(a), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(C_SetAttributeValue(s, a, notSensitive, 1), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(C_CopyObject(s, a, notSensitive, 1, &copy), CKR_ATTRIBUTE_READ_ONLY);
  ASSERT_EQ(C_CopyObject(s, a, nullptr, 0, &copy), CKR_OK);
  EXPECT_EQ(valueRead(copy), CKR_ATTRIBUTE_SENSITIVE);

  const CK_OBJECT_HANDLE b = makeKey();
  EXPECT_EQ(C_SetAttributeValue(s, b, extractable, 1), CKR_OK);  // TRUE to TRUE
  // Made non-extractable, the value becomes unreadable as with CKA_SENSITIVE, and the flag cannot
  // rise again. The flag itself still reads back as FALSE.
  EXPECT_EQ(C_SetAttributeValue(s, b, notExtractable, 1), CKR_OK);
  EXPECT_EQ(valueRead(b), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(C_SetAttributeValue(s, b, extractable, 1), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(C_CopyObject(s, b, extractable, 1, &copy), CKR_ATTRIBUTE_READ_ONLY);
  CK_BBOOL flag = 9;
  CK_ATTRIBUTE readFlag[] = {{CKA_EXTRACTABLE, &flag, 1}};
  ASSERT_EQ(C_GetAttributeValue(s, b, readFlag, 1), CKR_OK);
  EXPECT_EQ(flag, CK_FALSE);

  // A private key's private parts, the public ones stay readable.
  CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BYTE modulus[4] = {0xC1, 2, 3, 4}, exponent[4] = {9, 8, 7, 6};
  // A sensitive RSA private key. The modulus stays public and reads back. The private exponent is
  // marked unavailable and its buffer is left untouched.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &priv, sizeof priv}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
                      {CKA_MODULUS, modulus, 4}, {CKA_PRIVATE_EXPONENT, exponent, 4},
                      {CKA_SENSITIVE, &yes, 1}};
  CK_OBJECT_HANDLE rsaKey = 0;
  ASSERT_EQ(C_CreateObject(s, t, 5, &rsaKey), CKR_OK);
  CK_BYTE outModulus[4] = {}, outExponent[4] = {};
  CK_ATTRIBUTE read[] = {{CKA_MODULUS, outModulus, 4}, {CKA_PRIVATE_EXPONENT, outExponent, 4}};
  EXPECT_EQ(C_GetAttributeValue(s, rsaKey, read, 2), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(std::memcmp(outModulus, modulus, 4), 0);
  EXPECT_EQ(read[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(outExponent[0], 0);
}

}  // namespace
