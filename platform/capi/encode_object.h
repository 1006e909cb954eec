// The DER forms behind velk_CryptEncodeObject, for the request code too.
#pragma once

#include "der_writer.h"
#include "velk/capi.h"

#include <optional>

namespace velk::capi {

// A Name of CERT_NAME_INFO; empty with the error in *error.
std::optional<der::Bytes> EncodeName(const CERT_NAME_INFO& name, std::uint32_t* error);
// UTCTime of a FILETIME (velk_filetime) in 1950..2049; empty otherwise.
std::optional<der::Bytes> EncodeUtcTime(const velk_filetime& time);

// The two-call rule over finished bytes.
BOOL PutEncoded(const der::Bytes& bytes, BYTE* out, DWORD* capacity);

}  // namespace velk::capi
