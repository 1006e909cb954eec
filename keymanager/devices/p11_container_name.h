// Which attribute of a certificate object carries its container name,
// chosen by the token's manufacturer ID. Three makers keep it in an
// attribute of their own; every other token, ours included, in CKA_LABEL.
#ifndef TESSMOOR_DEVICES_P11_CONTAINER_NAME_H
#define TESSMOOR_DEVICES_P11_CONTAINER_NAME_H

#include "pkcs11/pkcs11.h"

#include <string_view>

namespace tessmoor {

struct ContainerNameAttributeRow {
  std::string_view maker;  // found anywhere in the manufacturer ID, case as written
  CK_ATTRIBUTE_TYPE type;
};

// Asked in this order; the first maker found decides.
inline constexpr ContainerNameAttributeRow kContainerNameAttributes[] = {
    {"Feitian", 0x80455053},
    {"Haitai", 0x6B},
    {"Longmai", 0x80000066},
};

inline CK_ATTRIBUTE_TYPE ContainerNameAttribute(std::string_view manufacturerId) {
  for (const ContainerNameAttributeRow& row : kContainerNameAttributes) {
    if (manufacturerId.find(row.maker) != std::string_view::npos) return row.type;
  }
  return CKA_LABEL;
}

}  // namespace tessmoor

#endif
