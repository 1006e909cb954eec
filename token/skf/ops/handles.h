// The handles as the export frame sees them: opaque records of a known
// kind. Every handle the library gives out is registered with its kind in
// one process-wide set, so that a NULL, unknown, freed or wrong-kind handle
// is refused before anything is sent to a card, and a record in use by one
// thread is never freed under it by another.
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
// The device's handle of "Global\PEMBERXMUTEX".
velk_mutex* DeviceMutex(const KivDevice& device);

// One call's use of a handle. While it lasts, neither the record nor its
// device record is freed: a close waits for the uses in flight. Given out
// only for a registered record of the wanted kinds that is not being
// closed and whose device is still connected.
class HandleUse {
 public:
  enum class Refusal : std::uint8_t { none, invalid, orphaned };

  HandleUse() = default;
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;
  HandleUse(HandleUse&& other) noexcept;
  HandleUse& operator=(HandleUse&&) = delete;
  ~HandleUse();

  // A use of `handle` for an ordinary call.
  static HandleUse Take(void* handle, KindMask kinds);
  // A use of `handle` for its close: from now on no new use is given out.
  // A record whose device was disconnected is refused as `orphaned`.
  static HandleUse TakeForClose(void* handle, KindMask kinds);

  explicit operator bool() const { return record_ != nullptr; }
  Refusal refusal() const { return refusal_; }
  void* record() const { return record_; }
  HandleKind kind() const { return kind_; }
  KivDevice* device() const { return device_; }

  // Waits, for a close, until no call but the close itself uses the record
  // (for a device, nor any record made through it). No new use is given out
  // meanwhile, so the wait ends once the calls in flight have ended.
  void WaitForOtherUses();
  // Ends this close's own use, waits for the other uses to end, then
  // unregisters and frees the record. Freeing a device record leaves the
  // records made through it registered but orphaned: they answer no call
  // and are freed by their close.
  void FreeRecord();
  // Gives the close up: the record takes new uses again.
  void CancelClose();

 private:
  void* record_ = nullptr;
  HandleKind kind_ = HandleKind::device;
  KivDevice* device_ = nullptr;
  Refusal refusal_ = Refusal::none;
};

// Frees an orphaned record (see HandleUse::FreeRecord); other records are
// left alone.
void FreeOrphan(void* handle, KindMask kinds);

}  // namespace pemberx

// Unregisters and frees a handle record that no call uses (one never handed
// out); NULL and unknown addresses are allowed and ignored. Returns 0.
std::uint32_t Kiv_FreeHandle(void* record);