/*
 * Builds the provider's two algorithm tables from one constant list of 12 rows, each table once on
 * its first call, as a function-local static returned by reference. Both layouts keep the list's
 * order, so a row index names the same algorithm in either table. Rows are value-initialized
 * before the names are copied in without terminator, so the bytes after each name stay zero.
 */
#include "alg_tables.h"

#include <cstring>

namespace dornfel {
namespace {

struct Algorithm {
  ALG_ID id;
  const char* name;
  DWORD bits;
  DWORD protocols;
};

// The protocol values go only into the EX rows; the plain layout has no field for them.
constexpr Algorithm kAlgorithms[kAlgorithmRows] = {
    {CALG_RSA_KEYX, "RSA_KEYX", 1024, 4}, {CALG_RSA_SIGN, "RSA_SIGN", 1024, 4},
    {CALG_SM2_KEYX, "SM2_KEYX", 256, 7},  {CALG_SM2_SIGN, "SM2_SIGN", 256, 7},
    {CALG_SHA1, "SHA-1", 160, 4},         {CALG_MD5, "MD5", 128, 4},
    {CALG_DES, "DES", 56, 4},             {CALG_3DES, "3DES", 168, 4},
    {CALG_SM1, "SM1", 128, 4},            {CALG_SM4, "SM4", 128, 4},
    {CALG_SM3, "SM3", 256, 4},            {CALG_SHA_256, "SHA-256", 256, 4},
};

std::array<PROV_ENUMALGS, kAlgorithmRows> MakeRows() {
  std::array<PROV_ENUMALGS, kAlgorithmRows> rows{};
  for (std::size_t i = 0; i < kAlgorithmRows; ++i) {
    const Algorithm& a = kAlgorithms[i];
    rows[i].aiAlgid = a.id;
    rows[i].dwBitLen = a.bits;
    // dwNameLen excludes the terminator: "SHA-1" gives 5.
    rows[i].dwNameLen = static_cast<DWORD>(std::strlen(a.name));
    std::memcpy(rows[i].szName, a.name, std::strlen(a.name));
  }
  return rows;
}

std::array<PROV_ENUMALGS_EX, kAlgorithmRows> MakeRowsEx() {
  std::array<PROV_ENUMALGS_EX, kAlgorithmRows> rows{};
  for (std::size_t i = 0; i < kAlgorithmRows; ++i) {
    const Algorithm& a = kAlgorithms[i];
    const std::size_t length = std::strlen(a.name);
    rows[i].aiAlgid = a.id;
    // Each algorithm has one fixed length: the RSA rows, for example, report 1024 as default,
    // minimum and maximum.
    rows[i].dwDefaultLen = rows[i].dwMinLen = rows[i].dwMaxLen = a.bits;
    rows[i].dwProtocols = a.protocols;
    rows[i].dwNameLen = rows[i].dwLongNameLen = static_cast<DWORD>(length);
    std::memcpy(rows[i].szName, a.name, length);
    std::memcpy(rows[i].szLongName, a.name, length);
  }
  return rows;
}

}  // namespace

const std::array<PROV_ENUMALGS, kAlgorithmRows>& KivCspHelp_EnumAlgs() {
  static const std::array<PROV_ENUMALGS, kAlgorithmRows> rows = MakeRows();
  return rows;
}

const std::array<PROV_ENUMALGS_EX, kAlgorithmRows>& KivCspHelp_EnumAlgsEX() {
  static const std::array<PROV_ENUMALGS_EX, kAlgorithmRows> rows = MakeRowsEx();
  return rows;
}

}  // namespace dornfel
