/*
 * Defines the shared handle counter and the hash and key sets, and drops a released context's
 * hashes and keys.
 */
#include "live_handles.h"

namespace dornfel {

std::uintptr_t NextHandle() {
  static std::uintptr_t last = 0;
  // Pre-increment makes 1 the first handle, so 0 is never issued.
  return ++last;
}

LiveSet<HashObject>& Hashes() {
  static LiveSet<HashObject> hashes;
  return hashes;
}

LiveSet<KeyObject>& Keys() {
  static LiveSet<KeyObject> keys;
  return keys;
}

void DropObjectsOf(HCRYPTPROV owner) {
  Hashes().RemoveOwnedBy(owner);
  Keys().RemoveOwnedBy(owner);
}

}  // namespace dornfel
