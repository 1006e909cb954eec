// Values shared by the device interfaces of both library sides.
#ifndef TESSMOOR_DEVICES_DEVICE_TYPES_H
#define TESSMOOR_DEVICES_DEVICE_TYPES_H

#include <cstdint>

namespace tessmoor {

// Which kind of device library serves a device.
enum SdkType : uint32_t {
  SDK_TYPE_PKCS11 = 2,
  SDK_TYPE_SKF = 3,
};

// Key algorithm of a container key.
enum : uint32_t {
  KEY_ALG_RSA = 1,
  KEY_ALG_SM2 = 2,
};

enum : uint32_t {
  PIN_TYPE_ADMIN = 0,
  PIN_TYPE_USER = 1,
};

enum : uint32_t {
  DEVICE_STATUS_BLANK = 1,        // no application
  DEVICE_STATUS_INITIALISED = 2,  // application present, no usable certificate
  DEVICE_STATUS_IN_USE = 3,       // a signing or exchange certificate present
};

enum : uint32_t {
  DEVICE_EVENT_INSERTED = 1,
  DEVICE_EVENT_REMOVED = 2,
};

enum : uint32_t {
  KEY_USAGE_SIGN = 1,
  KEY_USAGE_EXCHANGE = 2,
};

}  // namespace tessmoor

#endif
