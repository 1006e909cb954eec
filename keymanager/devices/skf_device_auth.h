// Device authentication of an SKF token: the token's challenge enciphered
// with the device-authentication key under the token's algorithm.
#ifndef TESSMOOR_DEVICES_SKF_DEVICE_AUTH_H
#define TESSMOOR_DEVICES_SKF_DEVICE_AUTH_H

#include "devices/gm_device_proxy.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>

namespace tessmoor {

// Key bytes the SKF library reads for a symmetric algorithm identifier;
// 0 for one it does not take.
uint32_t SkfSymmetricKeyLength(uint32_t algId);

// Authenticates `device` with `key`. The key is copied into a zeroed
// buffer of the algorithm's key length (a shorter key works as its
// zero-padded form), which is wiped afterwards; an empty key, a key longer
// than the algorithm's or an algorithm without a known key length gives
// 0x81000004 before anything reaches the token.
KeyManagerResult SkfDeviceAuthenticate(const CGMDeviceProxy& proxy, DEVHANDLE device,
                                       uint32_t devAuthAlgId, std::span<const uint8_t> key);

}  // namespace tessmoor

#endif
