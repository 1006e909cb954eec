/*
 * Maps each facade operation to the side of a token that serves it, along with the lines and codes
 * used when that side is missing. RouteOf looks an operation's entry up by its enumerator value.
 * ChooseSide turns the entry's route, a selector and the token's three sides into the object to
 * call and the member name the log lines use.
 */
#include "devices/device_routes.h"

#include "devices/device_types.h"

#include <array>
#include <cstddef>

namespace tessmoor {
namespace {

// The lines containing %x are formatted with the selector, which is the algorithm or SDK type the
// caller passed.
constexpr const char* kNoDefault = "m_pDefaultObj is NULL!";
constexpr const char* kNoP11 = "m_pP11DevObj is NULL!";
constexpr const char* kNoAlgSide = "The interface is not found! ulAlg=0x%x";
constexpr const char* kNoTypeSide = "The interface is not found! ulType=0x%x";
constexpr const char* kBadAlg = "ulAlg is wrong! ulType=0x%x";
constexpr const char* kBadType = "ulType is wrong! ulType=0x%x";

using R = DeviceRoute;
using O = DeviceOp;

// In the order of DeviceOp.
constexpr std::array<DeviceRouteEntry, 22> kRoutes{{
    {O::GetDevStatus, "CDevice::GetDevStatus", "GetDevStatus", R::Default, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::IsDefaultPIN, "CDevice::IsDefaultPIN", "IsDefaultPIN", R::Default, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::Initiliaze, "CDevice::Initiliaze", "Initiliaze", R::Default, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::GetSN, "CDevice::GetSN", "GetSN", R::Default, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::GetLabel, "CDevice::GetLabel", "GetLabel", R::Default, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::GetManufacturer, "CDevice::GetManufacturer", "GetManufacturer", R::Default, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::SetLabel, "CDevice::SetLabel", "SetLabel", R::Default, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::ChangePIN, "CDevice::ChangePIN", "ChangePIN", R::Default, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::UnLockPIN, "CDevice::UnLockPIN", "UnLockPIN", R::Default, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::GetCertCount, "CDevice::GetCertCount", "GetCertCount", R::Default, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::GetCertObj, "CDevice::GetCertObj", "GetCertObj", R::Default, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::VerifyPIN, "CDevice::VerifyPIN", "VerifyPIN", R::SkfElseDefault, nullptr, kNoDefault, KMR_MISSING_STATE, false},
    {O::OpenSession, "CDevice::OpenSession", "OpenSession", R::KeyAlgorithm, kBadAlg, kNoAlgSide, KMR_MISSING_STATE, false},
    {O::CloseSession, "CDevice::CloseSession", "CloseSession", R::KeyAlgorithm, kBadAlg, kNoAlgSide, KMR_MISSING_STATE, false},
    {O::GenCertRequest, "CDevice::GenCertRequest", "GenCertRequest", R::KeyAlgorithm, kBadType, kNoTypeSide, KMR_MISSING_STATE, false},
    {O::ImportKeyPair, "CDevice::ImportKeyPair", "ImportKeyPair", R::KeyAlgorithm, kBadType, kNoTypeSide, KMR_MISSING_STATE, true},
    {O::ImportCert, "CDevice::ImportCert", "ImportCert", R::KeyAlgorithm, kBadType, kNoTypeSide, KMR_MISSING_STATE, true},
    {O::ImportDualCertAndKeyPair, "CDevice::ImportDualCertAndKeyPair", "ImportDualCertAndKeyPair", R::KeyAlgorithm, kBadType, kNoTypeSide, KMR_MISSING_STATE, true},
    {O::ImportDualCert, "CDevice::ImportDualCert", "ImportDualCert", R::KeyAlgorithm, nullptr, kNoTypeSide, KMR_MISSING_STATE, true},
    {O::ImportPfx12, "CDevice::ImportPfx12", "ImportPfx12", R::Pkcs11, nullptr, kNoP11, KMR_MISSING_STATE, false},
    {O::DecryptLra, "CDevice::DecryptLra", "DecryptLra", R::Pkcs11, nullptr, kNoP11, KMR_MISSING_STATE, false},
    {O::DeleteContainer, "CDevice::DeleteContainer", "DeleteContainer", R::SdkType, nullptr,
     "The SDK interface object is NOT found! ulSDKType=0x%x", KMR_BAD_ARGUMENT, false},
}};

// Checks that each entry sits at the index equal to its DeviceOp value. Without this, adding an
// operation out of order would silently route RouteOf to the wrong entry.
constexpr bool InOrder() {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (static_cast<std::size_t>(kRoutes[i].op) != i) return false;
  }
  return true;
}
static_assert(InOrder(), "the route table follows the order of DeviceOp");

}  // namespace

// Indexes directly with no search. This is sound because the static_assert above proves position
// equals op for all 22 entries.
const DeviceRouteEntry& RouteOf(DeviceOp op) { return kRoutes[static_cast<std::size_t>(op)]; }

// Only 1 (RSA) and 2 (SM2) are accepted, the two selectors the KeyAlgorithm case of ChooseSide
// maps.
bool IsRoutableKeyAlgorithm(uint32_t selector) { return selector == KEY_ALG_RSA || selector == KEY_ALG_SM2; }

// Example: VerifyPIN on a token without an SKF side falls back to the default side, while
// OpenSession with selector 2 gets the SKF side under the member name "pImplDevice".
RouteChoice ChooseSide(DeviceRoute route, uint32_t selector, const DeviceSides& sides) {
  switch (route) {
    case DeviceRoute::Default:
      return {sides.byDefault, "m_pDefaultObj"};
    case DeviceRoute::SkfElseDefault:
      if (sides.skf != nullptr) return {sides.skf, "m_pSkfDevObj"};
      return {sides.byDefault, "m_pDefaultObj"};
    case DeviceRoute::KeyAlgorithm:
      if (selector == KEY_ALG_RSA) return {sides.p11, "pImplDevice"};
      if (selector == KEY_ALG_SM2) return {sides.skf, "pImplDevice"};
      // An unknown algorithm gives a null object with an empty member name, which the facade
      // reports through the entry's badSelectorLine rather than missingLine.
      return {};
    case DeviceRoute::Pkcs11:
      return {sides.p11, "m_pP11DevObj"};
    case DeviceRoute::SdkType:
      if (selector == SDK_TYPE_PKCS11) return {sides.p11, "pImplDevice"};
      if (selector == SDK_TYPE_SKF) return {sides.skf, "pImplDevice"};
      // Unlike KeyAlgorithm, an unknown SDK type does not fail here; it falls back to the default
      // side.
      return {sides.byDefault, "pImplDevice"};
  }
  return {};
}

}  // namespace tessmoor
