// Attribute lists and the object list operations: appending, searching,
// replacing, merging, matching and the flag readers; handles.
#include "attribute_list.h"
#include "object_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace halvex;
using Bytes = std::vector<uint8_t>;

// Points pValue into value, which must outlive the returned entry; an empty value gives a null
// pValue with length 0. The const_cast is needed because pValue is not const.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  return CK_ATTRIBUTE{type, value.empty() ? nullptr : const_cast<uint8_t*>(value.data()),
                      value.size()};
}

// Both labels are kept in their order and a search returns the first one; an empty CKA_ID is kept
// with an empty value.
TEST(AttributeList, DuplicatesAreKeptAndTheFirstIsFound) {
  const Bytes a = {'a'}, b = {'b'};
  CK_ATTRIBUTE t[] = {attr(CKA_LABEL, a), attr(CKA_LABEL, b), attr(CKA_ID, {})};
  ATTRIBUTE_LIST list;
  ASSERT_EQ(CII_InsertAttributeList(list, t, 3), CKR_OK);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(CII_SearchAttributeList(CKA_LABEL, list)->value, a);
  EXPECT_TRUE(CII_SearchAttributeList(CKA_ID, list)->value.empty());
  EXPECT_EQ(CII_SearchAttributeList(CKA_VALUE, list), nullptr);
}

TEST(AttributeList, TemplateRefusals) {
  ATTRIBUTE_LIST list;
  // A null template is refused when it claims entries, and accepted as empty when the count is 0.
  EXPECT_EQ(CII_InsertAttributeList(list, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(CII_InsertAttributeList(list, nullptr, 0), CKR_OK);
  const Bytes ok = {1};
  // The second entry has a null pValue with a length of 5; the valid first entry is then dropped
  // along with it.
  CK_ATTRIBUTE t[] = {attr(CKA_TOKEN, ok), {CKA_LABEL, nullptr, 5}};
  EXPECT_EQ(CII_InsertAttributeList(list, t, 2), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_TRUE(list.empty());  // nothing of a refused call is kept
  EXPECT_EQ(CII_ModifyAttributeList(t, list, 2), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(CII_MergeAttributeList(t, list, 2), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(AttributeList, ModifyReplacesOrAppendsAndMergeOnlyAppends) {
  const Bytes cls = {4, 0, 0, 0}, label = {'x', 'y'}, longer = {'l', 'o', 'n', 'g'};
  CK_ATTRIBUTE start[] = {attr(CKA_CLASS, cls), attr(CKA_LABEL, label)};
  ATTRIBUTE_LIST list;
  ASSERT_EQ(CII_InsertAttributeList(list, start, 2), CKR_OK);
  CK_ATTRIBUTE change[] = {attr(CKA_LABEL, longer), attr(CKA_ID, label)};
  // The existing label is replaced in place at index 1 and the new CKA_ID is appended at the end.
  ASSERT_EQ(CII_ModifyAttributeList(change, list, 2), CKR_OK);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].value, longer);
  EXPECT_EQ(list[2].type, CKA_ID);
  const Bytes otherClass = {3, 0, 0, 0};
  CK_ATTRIBUTE merge[] = {attr(CKA_CLASS, otherClass), attr(CKA_SUBJECT, label)};
  // Merge leaves the existing class as it was and appends only the type the list lacks.
  ASSERT_EQ(CII_MergeAttributeList(merge, list, 2), CKR_OK);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].value, cls);
  EXPECT_EQ(list[3].type, CKA_SUBJECT);
}

TEST(AttributeList, MatchResults) {
  const Bytes t1 = {1}, cls = {1, 0, 0, 0}, other = {2, 0, 0, 0};
  CK_ATTRIBUTE objectAttrs[] = {attr(CKA_CLASS, cls), attr(CKA_TOKEN, t1), attr(CKA_LABEL, {})};
  ATTRIBUTE_LIST object;
  CII_InsertAttributeList(object, objectAttrs, 3);
  struct Case {
    std::vector<CK_ATTRIBUTE> templ;
    int result;
  };
  // A template entry that the object lacks gives kMatchNotFound even when the others match; a
  // template with more entries than the object has gives kMatchFewerAttributes.
  const std::vector<Case> cases = {
      {{}, kMatch},
      {{attr(CKA_CLASS, cls)}, kMatch},
      {{attr(CKA_LABEL, {})}, kMatch},  // two empty values match
      {{attr(CKA_CLASS, other)}, kMatchNotFound},
      {{attr(CKA_CLASS, cls), attr(CKA_ID, {})}, kMatchNotFound},
      {{attr(CKA_CLASS, cls), attr(CKA_TOKEN, t1), attr(CKA_LABEL, {}), attr(CKA_ID, {})},
       kMatchFewerAttributes},
  };
  for (const Case& c : cases) {
    ATTRIBUTE_LIST templ;
    CII_InsertAttributeList(templ, c.templ.data(), c.templ.size());
    EXPECT_EQ(CII_MatchAttributeList(templ, object), c.result) << c.templ.size();
  }
  // Fewer object attributes than template entries: 100, even when equal.
  ATTRIBUTE_LIST two(object.begin(), object.begin() + 2);
  EXPECT_EQ(CII_MatchAttributeList(object, two), kMatchFewerAttributes);
}

TEST(AttributeList, FlagReadersLookAtTheFirstByte) {
  const Bytes twoBytes = {1, 0}, zero = {0};
  CK_ATTRIBUTE t[] = {attr(CKA_TOKEN, twoBytes), attr(CKA_PRIVATE, zero)};
  ATTRIBUTE_LIST list;
  CII_InsertAttributeList(list, t, 2);
  // The two-byte value {1, 0} reads as 1 from its first byte; with no CKA_TOKEN at all the flag
  // reads 0.
  EXPECT_EQ(CII_GetTokenFlag(list), 1);
  EXPECT_EQ(CII_GetPrivateFlag(list), 0);
  EXPECT_EQ(CII_GetTokenFlag(ATTRIBUTE_LIST{}), 0);
  EXPECT_EQ(CII_GetAttrbyTemplate(2, CKA_PRIVATE, t), &t[1]);
  EXPECT_EQ(CII_GetAttrbyTemplate(2, CKA_ID, t), nullptr);
  EXPECT_EQ(CII_GetAttrbyTemplate(2, CKA_ID, nullptr), nullptr);
}

TEST(ObjectList, HandlesSearchMoveDelete) {
  OBJECT_LIST session, token;
  uint32_t counter = 3;
  // Created in session 12 of slot 2 with the counter at 3: 400012.
  const CK_OBJECT_HANDLE created = CII_NewObjectHandle(counter, 12, session, token);
  EXPECT_EQ(created, 400012u);
  token.push_back(ObjectNode{0, 1, 12, created, {}});
  // A handle already in use is skipped.
  session.push_back(ObjectNode{0, 0, 0, 500002, {}});
  // The counter has moved on, so the next candidate is 500002; that handle is already in the
  // session list, so 600002 comes back.
  EXPECT_EQ(CII_NewObjectHandle(counter, 2, session, token), 600002u);
  ObjectNode* found = nullptr;
  EXPECT_EQ(CII_SearchObjectList(&found, 400012, session, token), CKR_OK);
  EXPECT_EQ(found->creatingSession, 12u);
  // A failed search also resets found to null.
  EXPECT_EQ(CII_SearchObjectList(&found, 400013, session, token), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(found, nullptr);
  // Moving the object to the session list clears its token flag, and a second move finds nothing
  // left in the token list.
  ASSERT_EQ(CII_MoveObject(token, 400012, session), CKR_OK);
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(session.back().tokenFlag, 0);
  EXPECT_EQ(CII_MoveObject(token, 400012, session), CKR_OBJECT_HANDLE_INVALID);
  CII_DeleteObjectList(session, 400012);
  CII_DeleteObjectList(session, 999);  // absent: no change
  // Only the node with handle 500002 remains, since deleting the absent handle 999 changed
  // nothing.
  EXPECT_EQ(session.size(), 1u);
}

}  // namespace
