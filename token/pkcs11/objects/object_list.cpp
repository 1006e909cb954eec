// Object handles and the list operations.
#include "object_list.h"

#include "halvex_log.h"

#include <cstdio>

namespace halvex {
namespace {
constexpr char kLogFile[] = "object";
}  // namespace

// The index is rebuilt rather than copied, because the copied entries would point into the other
// list's nodes.
ObjectList::ObjectList(const ObjectList& other) : nodes_(other.nodes_) { rebuildIndex(); }

// Copying first means a throwing copy leaves this list unchanged. The swap then cannot fail.
ObjectList& ObjectList::operator=(const ObjectList& other) {
  if (this != &other) {
    ObjectList copy(other);
    swap(copy);
  }
  return *this;
}

// This list's nodes are dropped and it takes the other's nodes and index; the other is left empty.
ObjectList& ObjectList::operator=(ObjectList&& other) noexcept {
  if (this != &other) {
    clear();
    swap(other);
  }
  return *this;
}

void ObjectList::rebuildIndex() {
  index_.clear();
  index_.reserve(nodes_.size());
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) index_.emplace(it->handle, it);
}

// When the index cannot take the node, the node just appended is removed, so list and index never
// disagree.
void ObjectList::indexLast() {
  const iterator last = std::prev(nodes_.end());
  try {
    index_.emplace(last->handle, last);
  } catch (...) {
    nodes_.pop_back();
    throw;
  }
}

// Only the index entry that points at this very node is erased. A second node with the same handle
// keeps its entry and stays found.
void ObjectList::unindex(const_iterator it) noexcept {
  auto [first, last] = index_.equal_range(it->handle);
  for (; first != last; ++first) {
    if (first->second == it) {
      index_.erase(first);
      return;
    }
  }
}

ObjectList::iterator ObjectList::locate(CK_OBJECT_HANDLE handle) {
  const auto found = index_.find(handle);
  return found != index_.end() ? found->second : nodes_.end();
}

ObjectList::const_iterator ObjectList::locate(CK_OBJECT_HANDLE handle) const {
  const auto found = index_.find(handle);
  return found != index_.end() ? const_iterator(found->second) : nodes_.cend();
}

ObjectNode* ObjectList::find(CK_OBJECT_HANDLE handle) {
  const auto found = index_.find(handle);
  return found != index_.end() ? &*found->second : nullptr;
}

const ObjectNode* ObjectList::find(CK_OBJECT_HANDLE handle) const {
  const auto found = index_.find(handle);
  return found != index_.end() ? &*found->second : nullptr;
}

ObjectList::iterator ObjectList::insert(const_iterator position, const ObjectNode& node) {
  return insert(position, ObjectNode(node));
}

// The node is linked first, so that its iterator exists for the index. If indexing throws, the
// node is unlinked again.
ObjectList::iterator ObjectList::insert(const_iterator position, ObjectNode&& node) {
  const iterator it = nodes_.insert(position, std::move(node));
  try {
    index_.emplace(it->handle, it);
  } catch (...) {
    nodes_.erase(it);
    throw;
  }
  return it;
}

// The index entry is dropped before the node, because the node's iterator is no longer valid once
// the node is erased.
ObjectList::iterator ObjectList::erase(const_iterator position) {
  unindex(position);
  return nodes_.erase(position);
}

ObjectList::iterator ObjectList::erase(const_iterator first, const_iterator last) {
  for (const_iterator it = first; it != last; ++it) unindex(it);
  return nodes_.erase(first, last);
}

void ObjectList::clear() noexcept {
  index_.clear();
  nodes_.clear();
}

// Nodes appended by growing have handle 0. Several of them can coexist because the index is a
// multimap.
void ObjectList::resize(size_type count) {
  while (nodes_.size() > count) pop_back();
  while (nodes_.size() < count) emplace_back();
}

// The index entries stay valid after the splice because std::list moves nodes without copying
// them. For the same reason, the other list's index is simply cleared.
void ObjectList::splice(const_iterator position, ObjectList& other) {
  if (&other == this || other.empty()) return;
  // The index takes the nodes first: when it cannot, both lists stay as
  // they were. Their iterators stay valid across the splice.
  size_type added = 0;
  try {
    for (auto it = other.nodes_.begin(); it != other.nodes_.end(); ++it, ++added) {
      index_.emplace(it->handle, it);
    }
  } catch (...) {
    // Only the entries added before the throw are removed, so this index is back to its earlier
    // state.
    auto it = other.nodes_.begin();
    for (size_type i = 0; i < added; ++i, ++it) unindex(it);
    throw;
  }
  other.index_.clear();
  nodes_.splice(position, other.nodes_);
}

// Within one list only the order changes, so the index needs no update.
void ObjectList::splice(const_iterator position, ObjectList& other, const_iterator it) {
  if (&other == this) {
    nodes_.splice(position, nodes_, it);
    return;
  }
  // The list's own iterator of the node, which the index holds.
  const iterator node = other.nodes_.erase(it, it);
  // The node is added to this index before it leaves the other's. If emplace throws, neither list
  // has changed.
  index_.emplace(node->handle, node);
  other.unindex(node);
  nodes_.splice(position, other.nodes_, node);
}

// The counter rises once per handle tried, including handles that are skipped. Example: base 5 and
// counter 2 try 300005; if that handle is taken, counter 4 gives 400005.
CK_OBJECT_HANDLE CII_NewObjectHandle(uint32_t& objectCounter, CK_OBJECT_HANDLE base,
                                     const OBJECT_LIST& sessionObjects,
                                     const OBJECT_LIST& tokenObjects) {
  for (;;) {
    ++objectCounter;
    const CK_OBJECT_HANDLE handle = base + kHandleStep * objectCounter;
    if (!sessionObjects.contains(handle) && !tokenObjects.contains(handle)) return handle;
  }
}

ObjectNode* findObject(OBJECT_LIST& list, CK_OBJECT_HANDLE handle) { return list.find(handle); }

// The session list is searched first, so a handle held by both lists resolves to the session node.
// The text is formatted only when debug logging is on.
CK_RV CII_SearchObjectList(ObjectNode** out, CK_OBJECT_HANDLE handle, OBJECT_LIST& sessionObjects,
                           OBJECT_LIST& tokenObjects) {
  if (CII_LogWrites(kLogDebug)) {
    char text[64];
    std::snprintf(text, sizeof text, "======>object handle: %lu", handle);
    HLOG_DEBUG(text, 0);
  }
  ObjectNode* node = sessionObjects.find(handle);
  if (node == nullptr) node = tokenObjects.find(handle);
  *out = node;
  return node != nullptr ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

// The lookup repeats until no node with the handle is left, so duplicates are removed as well.
void CII_DeleteObjectList(OBJECT_LIST& list, CK_OBJECT_HANDLE handle) {
  HLOG_DEBUG("=========>Delete object list", 0);
  for (auto it = list.locate(handle); it != list.end(); it = list.locate(handle)) list.erase(it);
}

CK_RV CII_MoveObject(OBJECT_LIST& source, CK_OBJECT_HANDLE handle, OBJECT_LIST& destination) {
  const auto it = source.locate(handle);
  if (it == source.end()) return CKR_OBJECT_HANDLE_INVALID;
  // The node keeps its address across the splice, so it still refers to the moved node and its
  // flag is changed in the destination.
  destination.splice(destination.end(), source, it);
  // A flag of 0 becomes 1, and any nonzero value becomes 0.
  it->tokenFlag = it->tokenFlag != 0 ? 0 : 1;
  return CKR_OK;
}

}  // namespace halvex
