// The key pairs of a context: read from and written to its container file,
// or held in memory for a verification context.
#pragma once

#include "objects.h"

namespace velk::softcsp {

// 0, NTE_NO_KEY when the context has no pair of that spec, or the
// container's error.
std::uint32_t FindPair(Context& context, DWORD spec, HeldPair& out);
// Adds or replaces the pair of its spec, certificate dropped.
std::uint32_t StorePair(Context& context, const HeldPair& pair);
std::uint32_t StoreCertificate(Context& context, DWORD spec, std::span<const std::uint8_t> der);

// AT_KEYEXCHANGE and CALG_RSA_KEYX give 1, AT_SIGNATURE and CALG_RSA_SIGN 2;
// anything else 0.
DWORD SpecOf(ALG_ID algorithmOrSpec);
ALG_ID AlgorithmOfSpec(DWORD spec);

// A key handle for a pair of the context.
HCRYPTKEY AddPairKey(HCRYPTPROV owner, const HeldPair& pair);

}  // namespace velk::softcsp
