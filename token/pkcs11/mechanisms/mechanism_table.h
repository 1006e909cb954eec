// The mechanism table every token record carries: 150 fixed rows, of which
// the 35 listed ones (the mechanisms the module runs) answer
// C_GetMechanismList and C_GetMechanismInfo.
#pragma once

#include "pkcs11/pkcs11.h"

#include <cstdint>
#include <span>
#include <vector>

namespace halvex {

struct MechanismRow {
  CK_MECHANISM mechanism;  // type; no parameter
  CK_MECHANISM_INFO info;
  uint8_t listed;  // 1: reported
};

struct MECHANISM_LIST {
  std::vector<MechanismRow> rows;
  uint32_t rowCount = 0;     // 150 once built
  uint32_t listedCount = 0;  // 35 once built
};

inline constexpr uint32_t kMechanismRows = 150;

// The fixed rows in table order.
std::span<const MechanismRow> mechanismRows();

CK_RV CII_InitMechanism(MECHANISM_LIST* list);
CK_RV CII_FreeMechanismList(MECHANISM_LIST* list);

// The types of the listed rows, in table order.
std::vector<CK_MECHANISM_TYPE> listedMechanismTypes(const MECHANISM_LIST& list);
// The first listed row of that type, or null.
const MechanismRow* findListedMechanism(const MECHANISM_LIST& list, CK_MECHANISM_TYPE type);

}  // namespace halvex
