// The one table that says which side of a token serves each operation of
// the device facade, and what the facade logs and answers when that side is
// missing or the call fails.
#ifndef TESSMOOR_DEVICES_DEVICE_ROUTES_H
#define TESSMOOR_DEVICES_DEVICE_ROUTES_H

#include "foundation/support/result_codes.h"

#include <cstdint>

namespace tessmoor {

class CDeviceFake;

enum class DeviceOp : uint8_t {
  GetDevStatus,
  IsDefaultPIN,
  Initiliaze,
  GetSN,
  GetLabel,
  GetManufacturer,
  SetLabel,
  ChangePIN,
  UnLockPIN,
  GetCertCount,
  GetCertObj,
  VerifyPIN,
  OpenSession,
  CloseSession,
  GenCertRequest,
  ImportKeyPair,
  ImportCert,
  ImportDualCertAndKeyPair,
  ImportDualCert,
  ImportPfx12,
  DecryptLra,
  DeleteContainer,
};

enum class DeviceRoute : uint8_t {
  Default,         // the description's default side
  SkfElseDefault,  // the SKF side when the token has one
  KeyAlgorithm,    // selector 1 (RSA): PKCS#11, 2 (SM2): SKF
  Pkcs11,          // the PKCS#11 side only
  SdkType,         // selector 2: PKCS#11, 3: SKF, any other: default
};

struct DeviceRouteEntry {
  DeviceOp op;
  const char* tag;   // "CDevice::<name>"
  const char* name;  // the operation as the failure line names it
  DeviceRoute route;
  // KeyAlgorithm only: logged (with the selector) for an algorithm other
  // than 1 or 2, which answers 0x81000004; null: answered without a line.
  const char* badSelectorLine;
  // Logged (with the selector) when the chosen side is missing.
  const char* missingLine;
  KeyManagerResult missingCode;
  // The failure line names the bare operation, not the object.
  bool bareFailureLine;
};

const DeviceRouteEntry& RouteOf(DeviceOp op);

// The side an operation goes to and the member name its lines use; a null
// object when that side is missing.
struct RouteChoice {
  CDeviceFake* object = nullptr;
  const char* member = "";
};

// The three sides of one token; any may be null.
struct DeviceSides {
  CDeviceFake* p11 = nullptr;
  CDeviceFake* skf = nullptr;
  CDeviceFake* byDefault = nullptr;
};

RouteChoice ChooseSide(DeviceRoute route, uint32_t selector, const DeviceSides& sides);

// Whether `selector` is a key algorithm the KeyAlgorithm route knows.
bool IsRoutableKeyAlgorithm(uint32_t selector);

}  // namespace tessmoor

#endif
