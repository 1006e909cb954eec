// The records of the operation-state string, one per running operation:
// written from an operation context, and read back into one only after the
// whole record has been checked against it.
#pragma once

#include "operation_context.h"
#include "session_record.h"
#include "state_codec.h"

namespace halvex::state {

// True when saving the operation would put key material into the string:
// a private key taken from a key object (the software path), or a software
// cipher whose key is sensitive or unextractable.
bool unsaveable(const Operation& op);

// Appends the record of a running operation: CKR_OK, or
// CKR_MECHANISM_INVALID for a mechanism whose state cannot be saved.
// `deviceReference` is the token's connection number (signing records).
CK_RV encodeOperation(const Operation& op, OperationKind kind, uint32_t deviceReference,
                      Writer& w);

// Reads a record into the operation the session already runs of that
// kind. CKR_SAVED_STATE_INVALID, with the operation unchanged, when the
// record runs past the string, names another mechanism or key, carries a
// count out of range or non-zero reserved bytes, or cannot be restored.
CK_RV decodeOperation(Operation& op, OperationKind kind, uint32_t deviceReference, Reader& r);

}  // namespace halvex::state
