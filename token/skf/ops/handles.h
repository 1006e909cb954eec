// The handles as the export frame sees them: opaque records of a known
// kind. Every handle the library gives out is registered with its kind in
// one process-wide set, so that a NULL, unknown, freed or wrong-kind handle
// is refused before anything is sent to a card.
#pragma once

#include "velk/platform.h"

#include <cstdint>
#include <optional>

struct KivDevice;
struct KivApplication;
struct KivContainer;
struct KivSessionKey;
struct KivMac;
struct KivHash;
struct KivAgreement;

namespace pemberx {

enum class HandleKind : std::uint8_t {
  device,
  application,
  container,
  sessionKey,
  mac,
  hash,
  agreement,
};

template <typename Record>
struct KindOf;
template <> struct KindOf<KivDevice> { static constexpr HandleKind value = HandleKind::device; };
template <> struct KindOf<KivApplication> { static constexpr HandleKind value = HandleKind::application; };
template <> struct KindOf<KivContainer> { static constexpr HandleKind value = HandleKind::container; };
template <> struct KindOf<KivSessionKey> { static constexpr HandleKind value = HandleKind::sessionKey; };
template <> struct KindOf<KivMac> { static constexpr HandleKind value = HandleKind::mac; };
template <> struct KindOf<KivHash> { static constexpr HandleKind value = HandleKind::hash; };
template <> struct KindOf<KivAgreement> { static constexpr HandleKind value = HandleKind::agreement; };

// A set of handle kinds.
using KindMask = std::uint32_t;
constexpr KindMask MaskOf(HandleKind kind) { return KindMask{1} << static_cast<unsigned>(kind); }
template <typename... Records>
constexpr KindMask kMaskOf = (MaskOf(KindOf<Records>::value) | ...);

// The kind of a registered handle; nothing for any other address.
std::optional<HandleKind> FindHandleKind(const void* handle);
// The device of a registered record of the given kind; NULL when the record
// names no device that is still connected.
KivDevice* DeviceOfHandle(void* record, HandleKind kind);
// The device's handle of "Global\PEMBERXMUTEX".
velk_mutex* DeviceMutex(const KivDevice& device);

}  // namespace pemberx

// Unregisters and frees a handle record; NULL and unknown addresses are
// allowed and ignored. Returns 0.
std::uint32_t Kiv_FreeHandle(void* record);
