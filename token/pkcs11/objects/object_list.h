// Objects and their handles: each token keeps its token objects (stored)
// and its session-side objects (session objects and the objects rebuilt
// from containers, never stored) in two lists.
#pragma once

#include "attribute_list.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

namespace halvex {

struct ObjectNode {
  uint8_t privateFlag = 0;  // CKA_PRIVATE true
  uint8_t tokenFlag = 0;    // CKA_TOKEN true (or rebuilt from a container)
  CK_SESSION_HANDLE creatingSession = 0;  // 0: restored or rebuilt
  CK_OBJECT_HANDLE handle = 0;
  ATTRIBUTE_LIST attributes;
};

// A list of object nodes with an index from handle to node, so that a
// lookup by handle costs the same however many objects the token holds.
// It offers the std::list operations the library uses; every one of them
// keeps the index in step. Nodes keep their addresses while they stay in
// their list, also when moved to another list by splice.
//
// A node's handle is its key: it is set before the node goes into a list
// and never changed while the node is in one (take the node out to give it
// another). Handles are unique per token (CII_NewObjectHandle); should a
// list still hold two nodes of one handle, a lookup finds one of them and
// removing either leaves the other found.
class ObjectList {
  using Nodes = std::list<ObjectNode>;

 public:
  using value_type = ObjectNode;
  using size_type = std::size_t;
  using reference = ObjectNode&;
  using const_reference = const ObjectNode&;
  using iterator = Nodes::iterator;
  using const_iterator = Nodes::const_iterator;

  ObjectList() = default;
  ObjectList(const ObjectList& other);
  ObjectList(ObjectList&& other) noexcept { swap(other); }
  ObjectList& operator=(const ObjectList& other);
  ObjectList& operator=(ObjectList&& other) noexcept;
  ~ObjectList() = default;

  iterator begin() noexcept { return nodes_.begin(); }
  iterator end() noexcept { return nodes_.end(); }
  const_iterator begin() const noexcept { return nodes_.begin(); }
  const_iterator end() const noexcept { return nodes_.end(); }
  const_iterator cbegin() const noexcept { return nodes_.cbegin(); }
  const_iterator cend() const noexcept { return nodes_.cend(); }

  size_type size() const noexcept { return nodes_.size(); }
  bool empty() const noexcept { return nodes_.empty(); }
  ObjectNode& front() { return nodes_.front(); }
  const ObjectNode& front() const { return nodes_.front(); }
  ObjectNode& back() { return nodes_.back(); }
  const ObjectNode& back() const { return nodes_.back(); }

  // The node of `handle`, or end() / null when the list holds none.
  iterator locate(CK_OBJECT_HANDLE handle);
  const_iterator locate(CK_OBJECT_HANDLE handle) const;
  ObjectNode* find(CK_OBJECT_HANDLE handle);
  const ObjectNode* find(CK_OBJECT_HANDLE handle) const;
  bool contains(CK_OBJECT_HANDLE handle) const { return index_.count(handle) != 0; }

  // Adding: when the index cannot take the node, the list is left as it was.
  void push_back(const ObjectNode& node) { insert(end(), node); }
  void push_back(ObjectNode&& node) { insert(end(), std::move(node)); }
  template <typename... Args>
  ObjectNode& emplace_back(Args&&... args) {
    nodes_.emplace_back(std::forward<Args>(args)...);
    indexLast();
    return nodes_.back();
  }
  iterator insert(const_iterator position, const ObjectNode& node);
  iterator insert(const_iterator position, ObjectNode&& node);

  iterator erase(const_iterator position);
  iterator erase(const_iterator first, const_iterator last);
  void pop_front() { erase(begin()); }
  void pop_back() { erase(std::prev(end())); }
  void clear() noexcept;
  // Shrinking drops the nodes at the end; growing appends empty nodes.
  void resize(size_type count);
  template <typename Predicate>
  size_type remove_if(Predicate matches) {
    size_type removed = 0;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (matches(*it)) {
        it = erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

  // Moves every node of `other`, or its node at `it`, before `position`.
  void splice(const_iterator position, ObjectList& other);
  void splice(const_iterator position, ObjectList&& other) { splice(position, other); }
  void splice(const_iterator position, ObjectList& other, const_iterator it);
  void splice(const_iterator position, ObjectList&& other, const_iterator it) {
    splice(position, other, it);
  }

  void swap(ObjectList& other) noexcept {
    nodes_.swap(other.nodes_);
    index_.swap(other.index_);
  }

 private:
  using Index = std::unordered_multimap<CK_OBJECT_HANDLE, iterator>;

  // Adds the last node to the index; the node goes again when it cannot.
  void indexLast();
  void unindex(const_iterator it) noexcept;
  void rebuildIndex();

  Nodes nodes_;
  Index index_;
};

inline void swap(ObjectList& a, ObjectList& b) noexcept { a.swap(b); }

using OBJECT_LIST = ObjectList;

inline constexpr CK_OBJECT_HANDLE kHandleStep = 100000;

// A handle base + 100000 x n from the token's object counter, skipping any
// handle either list already holds, so handles never collide.
CK_OBJECT_HANDLE CII_NewObjectHandle(uint32_t& objectCounter, CK_OBJECT_HANDLE base,
                                     const OBJECT_LIST& sessionObjects,
                                     const OBJECT_LIST& tokenObjects);

ObjectNode* findObject(OBJECT_LIST& list, CK_OBJECT_HANDLE handle);
// The node with that handle in the session-object list, else in the
// token-object list; CKR_OBJECT_HANDLE_INVALID when neither holds it.
CK_RV CII_SearchObjectList(ObjectNode** out, CK_OBJECT_HANDLE handle, OBJECT_LIST& sessionObjects,
                           OBJECT_LIST& tokenObjects);
// Unlinks and frees the node with that handle; no error when absent.
void CII_DeleteObjectList(OBJECT_LIST& list, CK_OBJECT_HANDLE handle);
// Moves the node from one list to the other, inverting its token flag.
CK_RV CII_MoveObject(OBJECT_LIST& source, CK_OBJECT_HANDLE handle, OBJECT_LIST& destination);

}  // namespace halvex
