// The object list's handle index against a plain list of the same nodes:
// after every kind of change (added, inserted, erased, removed by a
// predicate, moved between lists, swapped, copied, cleared) a handle is
// found exactly when a node of the list holds it, and the node found is
// that node.
#include "object_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace halvex;

ObjectNode node(CK_OBJECT_HANDLE handle) {
  ObjectNode n;
  n.handle = handle;
  n.attributes.push_back(Attribute{CKA_LABEL, {static_cast<uint8_t>(handle)}});
  return n;
}

std::vector<CK_OBJECT_HANDLE> handlesOf(const ObjectList& list) {
  std::vector<CK_OBJECT_HANDLE> handles;
  for (const ObjectNode& n : list) handles.push_back(n.handle);
  return handles;
}

// Every handle of `universe` is found in `list` exactly when a node holds
// it, and then as that node (its address in the list).
void expectInStep(const ObjectList& list, const std::set<CK_OBJECT_HANDLE>& universe) {
  for (CK_OBJECT_HANDLE h : universe) {
    const auto held = std::find_if(list.begin(), list.end(),
                                   [h](const ObjectNode& n) { return n.handle == h; });
    const ObjectNode* found = list.find(h);
    if (held == list.end()) {
      EXPECT_EQ(found, nullptr) << "handle " << h << " is gone but still found";
      EXPECT_FALSE(list.contains(h)) << h;
      EXPECT_TRUE(list.locate(h) == list.end()) << h;
    } else {
      EXPECT_EQ(found, &*held) << "handle " << h << " not found as its node";
      EXPECT_TRUE(list.contains(h)) << h;
      EXPECT_TRUE(list.locate(h) == held) << h;
    }
  }
}

ObjectList listOf(std::initializer_list<CK_OBJECT_HANDLE> handles) {
  ObjectList list;
  for (CK_OBJECT_HANDLE h : handles) list.push_back(node(h));
  return list;
}

TEST(ObjectListIndex, EveryChangeKeepsTheIndexInStep) {
  const std::set<CK_OBJECT_HANDLE> universe = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    const char* what;
    std::function<void(ObjectList& a, ObjectList& b)> change;
    std::vector<CK_OBJECT_HANDLE> a, b;  // the handles in order afterwards
  } cases[] = {
      {"emplace_back", [](ObjectList& a, ObjectList&) { a.emplace_back(node(9)); },
       {1, 2, 3, 9}, {4, 5, 6}},
      {"insert in the middle",
       [](ObjectList& a, ObjectList&) { a.insert(std::next(a.begin()), node(9)); },
       {1, 9, 2, 3}, {4, 5, 6}},
      {"erase one", [](ObjectList& a, ObjectList&) { a.erase(std::next(a.begin())); },
       {1, 3}, {4, 5, 6}},
      {"erase a range",
       [](ObjectList& a, ObjectList&) { a.erase(std::next(a.begin()), a.end()); }, {1}, {4, 5, 6}},
      {"pop front and back",
       [](ObjectList& a, ObjectList&) {
         a.pop_front();
         a.pop_back();
       },
       {2}, {4, 5, 6}},
      {"remove_if",
       [](ObjectList& a, ObjectList&) {
         EXPECT_EQ(a.remove_if([](const ObjectNode& n) { return n.handle != 2; }), 2u);
       },
       {2}, {4, 5, 6}},
      {"resize smaller", [](ObjectList& a, ObjectList&) { a.resize(1); }, {1}, {4, 5, 6}},
      {"splice one node across",
       [](ObjectList& a, ObjectList& b) { b.splice(b.begin(), a, std::next(a.begin())); },
       {1, 3}, {2, 4, 5, 6}},
      {"splice within the list",
       [](ObjectList& a, ObjectList&) { a.splice(a.end(), a, a.begin()); }, {2, 3, 1}, {4, 5, 6}},
      {"splice a whole list",
       [](ObjectList& a, ObjectList& b) { a.splice(std::next(a.begin()), b); },
       {1, 4, 5, 6, 2, 3}, {}},
      {"splice a temporary list",
       [](ObjectList& a, ObjectList&) { a.splice(a.end(), listOf({7, 8})); }, {1, 2, 3, 7, 8},
       {4, 5, 6}},
      {"swap", [](ObjectList& a, ObjectList& b) { a.swap(b); }, {4, 5, 6}, {1, 2, 3}},
      {"copy", [](ObjectList& a, ObjectList& b) { b = a; }, {1, 2, 3}, {1, 2, 3}},
      {"move", [](ObjectList& a, ObjectList& b) { b = std::move(a); }, {}, {1, 2, 3}},
      {"move-construct",
       [](ObjectList& a, ObjectList& b) {
         ObjectList taken(std::move(b));
         taken.push_back(node(7));
         a = taken;
       },
       {4, 5, 6, 7}, {}},
      {"clear", [](ObjectList& a, ObjectList&) { a.clear(); }, {}, {4, 5, 6}},
      {"delete by handle", [](ObjectList& a, ObjectList&) { CII_DeleteObjectList(a, 2); },
       {1, 3}, {4, 5, 6}},
      {"move by handle and back",
       [](ObjectList& a, ObjectList& b) {
         ASSERT_EQ(CII_MoveObject(a, 1, b), CKR_OK);
         ASSERT_EQ(CII_MoveObject(b, 5, a), CKR_OK);
       },
       {2, 3, 5}, {4, 6, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectList a = listOf({1, 2, 3});
    ObjectList b = listOf({4, 5, 6});
    c.change(a, b);
    EXPECT_EQ(handlesOf(a), c.a);
    EXPECT_EQ(handlesOf(b), c.b);
    expectInStep(a, universe);
    expectInStep(b, universe);
    // The lists stay usable: a node added afterwards is found too.
    a.push_back(node(9));
    EXPECT_EQ(a.find(9), &a.back());
  }
}

// A node keeps its address when it moves to the other list, and is found
// there by its handle; the flag tells which list it is in.
TEST(ObjectListIndex, AMovedNodeKeepsItsAddress) {
  ObjectList session = listOf({1, 2});
  ObjectList token = listOf({3});
  const ObjectNode* before = session.find(2);
  ASSERT_EQ(CII_MoveObject(session, 2, token), CKR_OK);
  EXPECT_EQ(token.find(2), before);
  EXPECT_EQ(token.find(2)->tokenFlag, 1);
  EXPECT_EQ(session.find(2), nullptr);
  EXPECT_EQ(CII_MoveObject(session, 2, token), CKR_OBJECT_HANDLE_INVALID);
  ObjectNode* found = nullptr;
  EXPECT_EQ(CII_SearchObjectList(&found, 2, session, token), CKR_OK);
  EXPECT_EQ(found, before);
}

// Two nodes of one handle (never made by the library, but possible through
// push_back): removing one leaves the other found, removing by handle
// removes both.
TEST(ObjectListIndex, TwoNodesOfOneHandle) {
  ObjectList list = listOf({1, 2, 1});
  list.erase(list.begin());
  EXPECT_EQ(list.find(1), &list.back());
  list.push_back(node(1));
  CII_DeleteObjectList(list, 1);
  EXPECT_EQ(handlesOf(list), std::vector<CK_OBJECT_HANDLE>{2});
  EXPECT_EQ(list.find(1), nullptr);
}

// A long run of random changes across two lists, each checked against a
// plain list of the same handles.
TEST(ObjectListIndex, RandomChangesMatchAPlainList) {
  std::mt19937 random(24);
  ObjectList lists[2];
  std::list<CK_OBJECT_HANDLE> plain[2];
  std::set<CK_OBJECT_HANDLE> universe;
  CK_OBJECT_HANDLE next = 1;
  const auto pick = [&](size_t size) {
    return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, size - 1)(random));
  };
  for (int step = 0; step < 3000; ++step) {
    const size_t from = random() % 2, to = 1 - from;
    ObjectList& list = lists[from];
    std::list<CK_OBJECT_HANDLE>& model = plain[from];
    switch (random() % 6) {
      case 0:
      case 1: {  // add at a random place
        const size_t at = model.empty() ? 0 : pick(model.size() + 1);
        universe.insert(next);
        list.insert(std::next(list.begin(), static_cast<long>(at)), node(next));
        model.insert(std::next(model.begin(), static_cast<long>(at)), next);
        ++next;
        break;
      }
      case 2:  // erase one
        if (!model.empty()) {
          const long at = static_cast<long>(pick(model.size()));
          list.erase(std::next(list.begin(), at));
          model.erase(std::next(model.begin(), at));
        }
        break;
      case 3:  // move one to the other list
        if (!model.empty()) {
          const long at = static_cast<long>(pick(model.size()));
          lists[to].splice(lists[to].end(), list, std::next(list.begin(), at));
          plain[to].splice(plain[to].end(), model, std::next(model.begin(), at));
        }
        break;
      case 4:  // remove the handles divisible by a small number
        if (random() % 8 == 0) {
          const CK_OBJECT_HANDLE d = 2 + random() % 5;
          list.remove_if([d](const ObjectNode& n) { return n.handle % d == 0; });
          model.remove_if([d](CK_OBJECT_HANDLE h) { return h % d == 0; });
        }
        break;
      case 5:  // now and then the whole list across, or a swap
        if (random() % 50 == 0) {
          lists[to].splice(lists[to].begin(), list);
          plain[to].splice(plain[to].begin(), model);
        } else if (random() % 50 == 0) {
          lists[0].swap(lists[1]);
          plain[0].swap(plain[1]);
        }
        break;
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(handlesOf(lists[i]), std::vector<CK_OBJECT_HANDLE>(plain[i].begin(), plain[i].end()))
          << "step " << step;
    }
    if (step % 100 == 99) {
      expectInStep(lists[0], universe);
      expectInStep(lists[1], universe);
    }
  }
  EXPECT_GT(universe.size(), 500u);  // the run did add many nodes
}

// Handles are base + 100000 x counter, skipping those either list holds.
TEST(ObjectListIndex, NewHandlesSkipThoseInUse) {
  ObjectList session = listOf({200002, 300002});
  ObjectList token = listOf({400002});
  uint32_t counter = 1;
  EXPECT_EQ(CII_NewObjectHandle(counter, 2, session, token), 500002u);
  EXPECT_EQ(counter, 5u);
  session.erase(session.begin());
  counter = 1;
  EXPECT_EQ(CII_NewObjectHandle(counter, 2, session, token), 200002u);
}

}  // namespace
