// The rows of the mechanism table, exactly as the tokens report them (sizes
// and flags included), and the rows carried without being reported: a row
// is reported for a token only when the module runs its mechanism there.
#include "mechanism_table.h"

#include "halvex_log.h"

#include <array>
#include <new>

namespace halvex {
namespace {

constexpr char kLogFile[] = "mechanism";

// Sizes are in the units PKCS#11 gives each mechanism: bits for RSA, SM2,
// RC2, RC4 and generic secrets (RC2's ciphers: effective bits), bytes for
// DES, triple DES, AES, SM1, SM4 and the SSL 3 secrets. A USB token's card
// makes RSA keys of 1,024 and 2,048 bits only: such a row carries the card's
// range beside the software token's.
enum SizeUnit : uint8_t { kNoSize = 0, kBits = 1, kBytes = 8 };

struct TableRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG min, max;
  CK_FLAGS flags;
  uint8_t tokens;  // TokenKind bits; 0: carried, never reported
  SizeUnit unit;
  CK_ULONG cardMin = 0, cardMax = 0;  // a USB token's, when not min and max

  constexpr TableRow onCard(CK_ULONG least, CK_ULONG most) const {
    TableRow row = *this;
    row.cardMin = least;
    row.cardMax = most;
    return row;
  }
};

// A wrapped key is its attribute record, of any length: the padded
// chaining modes wrap, and PKCS#1 RSA the records that fit its block (a
// secret key's). RC4 enciphers and deciphers only.
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS kPaddedCipher = kCipher | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kSignature = CKF_SIGN | CKF_VERIFY;
// RSA enciphers, deciphers, signs, verifies and wraps; it does not recover.
constexpr CK_FLAGS kRsa = kPaddedCipher | kSignature;
// SM2 keys: a curve over a prime field, named, points uncompressed.
constexpr CK_FLAGS kEcKeys = CKF_GENERATE_KEY_PAIR | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;

constexpr uint8_t kBoth = kSoftTokenKind | kUsbTokenKind;
constexpr uint8_t kUsb = kUsbTokenKind;

constexpr TableRow on(uint8_t tokens, CK_MECHANISM_TYPE type, CK_ULONG min, CK_ULONG max,
                      CK_FLAGS flags, SizeUnit unit) {
  return TableRow{type, min, max, flags, tokens, unit};
}
constexpr TableRow carried(CK_MECHANISM_TYPE type) { return TableRow{type, 0, 0, 0, 0, kNoSize}; }

// RSA keys: 512 bits (the smallest the module makes) to 2,048 (the largest
// its key records hold); a hash-and-sign mechanism from the smallest
// modulus whose PKCS #1 block holds the hash's DigestInfo and 11 bytes
// (SHA-384: 78 bytes, SHA-512: 94).
constexpr CK_ULONG kRsaMin = 512;
constexpr CK_ULONG kRsaMax = 2048;

constexpr std::array<TableRow, kMechanismRows> kRows = {
    on(kBoth, CKM_RSA_PKCS_KEY_PAIR_GEN, kRsaMin, kRsaMax, CKF_GENERATE_KEY_PAIR, kBits)
        .onCard(1024, kRsaMax),
    on(kBoth, CKM_RSA_PKCS, kRsaMin, kRsaMax, kRsa, kBits),
    on(kBoth, CKM_RSA_X_509, kRsaMin, kRsaMax, kCipher, kBits),
    carried(CKM_MD2_RSA_PKCS),
    on(kBoth, CKM_MD5_RSA_PKCS, kRsaMin, kRsaMax, kSignature, kBits),
    on(kBoth, CKM_SHA1_RSA_PKCS, kRsaMin, kRsaMax, kSignature, kBits),
    on(kBoth, CKM_SHA256_RSA_PKCS, kRsaMin, kRsaMax, kSignature, kBits),
    on(kBoth, CKM_SHA384_RSA_PKCS, 624, kRsaMax, kSignature, kBits),
    on(kBoth, CKM_SHA512_RSA_PKCS, 752, kRsaMax, kSignature, kBits),
    on(kUsb, CKM_EC_KEY_PAIR_GEN, 256, 256, kEcKeys, kBits),
    on(kUsb, CKM_ECSM2, 256, 256, kCipher | kSignature, kBits),
    on(kUsb, CKM_SM3_ECSM2, 256, 256, kSignature, kBits),
    on(kUsb, CKM_SHA256_ECSM2, 256, 256, kSignature, kBits),
    // Secret keys of 1 to 256 bytes; RC2 keys of at most 128.
    on(kBoth, CKM_GENERIC_SECRET_KEY_GEN, 8, 2048, CKF_GENERATE, kBits),
    on(kBoth, CKM_RC2_KEY_GEN, 8, 1024, CKF_GENERATE, kBits),
    on(kBoth, CKM_RC2_ECB, 1, 1024, kCipher, kNoSize),
    on(kBoth, CKM_RC2_CBC, 1, 1024, kCipher, kNoSize),
    on(kBoth, CKM_RC2_CBC_PAD, 1, 1024, kCipher, kNoSize),
    carried(CKM_RC2_MAC_GENERAL),
    carried(CKM_RC2_MAC),
    on(kBoth, CKM_RC4_KEY_GEN, 8, 2048, CKF_GENERATE, kBits),
    on(kBoth, CKM_RC4, 8, 2048, kCipher, kBits),
    on(kBoth, CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE, kBytes),
    on(kBoth, CKM_DES_ECB, 8, 8, kCipher, kBytes),
    on(kBoth, CKM_DES_CBC, 8, 8, kCipher, kBytes),
    on(kBoth, CKM_DES_CBC_PAD, 8, 8, kPaddedCipher, kBytes),
    carried(CKM_DES_MAC_GENERAL),
    carried(CKM_DES_MAC),
    // Triple DES with two keys (16 bytes) or three (24).
    on(kBoth, CKM_DES2_KEY_GEN, 16, 16, CKF_GENERATE, kBytes),
    on(kBoth, CKM_DES3_KEY_GEN, 24, 24, CKF_GENERATE, kBytes),
    on(kBoth, CKM_DES3_ECB, 16, 24, kCipher, kBytes),
    on(kBoth, CKM_DES3_CBC, 16, 24, kCipher, kBytes),
    on(kBoth, CKM_DES3_CBC_PAD, 16, 24, kPaddedCipher, kBytes),
    carried(CKM_DES3_MAC_GENERAL),
    carried(CKM_DES3_MAC),
    on(kUsb, CKM_SM1_ECB, 16, 16, kCipher, kBytes),
    on(kUsb, CKM_SM1_CBC, 16, 16, kCipher, kBytes),
    on(kUsb, CKM_SM1_CBC_PAD, 16, 16, kPaddedCipher, kBytes),
    on(kUsb, CKM_SM1_KEY_GEN, 16, 16, CKF_GENERATE, kBytes),
    on(kUsb, CKM_SM4_ECB, 16, 16, kCipher, kBytes),
    on(kUsb, CKM_SM4_CBC, 16, 16, kCipher, kBytes),
    on(kUsb, CKM_SM4_CBC_PAD, 16, 16, kPaddedCipher, kBytes),
    on(kUsb, CKM_SM4_KEY_GEN, 16, 16, CKF_GENERATE, kBytes),
    on(kBoth, CKM_AES_ECB, 16, 32, kCipher, kBytes),
    on(kBoth, CKM_AES_CBC, 16, 32, kCipher, kBytes),
    on(kBoth, CKM_AES_CBC_PAD, 16, 32, kPaddedCipher, kBytes),
    on(kBoth, CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE, kBytes),
    carried(CKM_IDEA_KEY_GEN),
    carried(CKM_IDEA_ECB),
    carried(CKM_IDEA_CBC),
    carried(CKM_IDEA_CBC_PAD),
    carried(CKM_IDEA_MAC_GENERAL),
    carried(CKM_IDEA_MAC),
    carried(CKM_MD2),
    carried(CKM_MD2_HMAC_GENERAL),
    carried(CKM_MD2_HMAC),
    carried(CKM_MD2_KEY_DERIVATION),
    on(kBoth, CKM_MD5, 0, 0, CKF_DIGEST, kNoSize),
    carried(CKM_MD5_HMAC_GENERAL),
    carried(CKM_MD5_HMAC),
    carried(CKM_MD5_KEY_DERIVATION),
    on(kBoth, CKM_SHA_1, 0, 0, CKF_DIGEST, kNoSize),
    carried(CKM_SHA_1_HMAC_GENERAL),
    carried(CKM_SHA_1_HMAC),
    carried(CKM_SHA1_KEY_DERIVATION),
    on(kBoth, CKM_SHA256, 0, 0, CKF_DIGEST, kNoSize),
    on(kBoth, CKM_SHA384, 0, 0, CKF_DIGEST, kNoSize),
    on(kBoth, CKM_SHA512, 0, 0, CKF_DIGEST, kNoSize),
    on(kUsb, CKM_SM3, 0, 0, CKF_DIGEST, kNoSize),
    carried(CKM_PBE_MD2_DES_CBC),
    carried(CKM_PBE_MD5_DES_CBC),
    carried(CKM_PBE_SHA1_RC4_128),
    carried(CKM_PBE_SHA1_RC4_40),
    carried(CKM_PBE_SHA1_DES3_EDE_CBC),
    carried(CKM_PBE_SHA1_DES2_EDE_CBC),
    carried(CKM_PBE_SHA1_RC2_128_CBC),
    carried(CKM_PBE_SHA1_RC2_40_CBC),
    carried(CKM_PBA_SHA1_WITH_SHA1_HMAC),
    // The SSL 3 pre-master and master secrets are 48 bytes.
    on(kBoth, CKM_SSL3_PRE_MASTER_KEY_GEN, 48, 48, CKF_GENERATE, kBytes),
    on(kBoth, CKM_SSL3_MASTER_KEY_DERIVE, 48, 48, CKF_DERIVE, kBytes),
    on(kBoth, CKM_SSL3_KEY_AND_MAC_DERIVE, 48, 48, CKF_DERIVE, kBytes),
    carried(CKM_SSL3_MD5_MAC),
    carried(CKM_SSL3_SHA1_MAC),
    // Carried, never reported.
    carried(CKM_RSA_9796), carried(CKM_DSA_KEY_PAIR_GEN), carried(CKM_DSA),
    carried(CKM_DSA_SHA1), carried(CKM_FORTEZZA_TIMESTAMP), carried(CKM_ECSM2_DERIVE),
    carried(CKM_ECDSA), carried(CKM_ECDSA_SHA1), carried(CKM_DH_PKCS_KEY_PAIR_GEN),
    carried(CKM_DH_PKCS_DERIVE), carried(CKM_KEA_KEY_PAIR_GEN), carried(CKM_KEA_KEY_DERIVE),
    carried(CKM_RC5_KEY_GEN), carried(CKM_RC5_ECB), carried(CKM_RC5_CBC),
    carried(CKM_RC5_CBC_PAD), carried(CKM_RC5_MAC_GENERAL), carried(CKM_RC5_MAC),
    carried(CKM_CAST_KEY_GEN), carried(CKM_CAST_ECB), carried(CKM_CAST_CBC),
    carried(CKM_CAST_CBC_PAD), carried(CKM_CAST_MAC_GENERAL), carried(CKM_CAST_MAC),
    carried(CKM_CAST3_KEY_GEN), carried(CKM_CAST3_ECB), carried(CKM_CAST3_CBC),
    carried(CKM_CAST3_CBC_PAD), carried(CKM_CAST3_MAC_GENERAL), carried(CKM_CAST3_MAC),
    carried(CKM_CAST128_KEY_GEN), carried(CKM_CAST128_ECB), carried(CKM_CAST128_CBC),
    carried(CKM_CAST128_CBC_PAD), carried(CKM_CAST128_MAC_GENERAL), carried(CKM_CAST128_MAC),
    carried(CKM_CDMF_KEY_GEN), carried(CKM_CDMF_ECB), carried(CKM_CDMF_CBC),
    carried(CKM_CDMF_CBC_PAD), carried(CKM_CDMF_MAC_GENERAL), carried(CKM_CDMF_MAC),
    carried(CKM_SKIPJACK_KEY_GEN), carried(CKM_SKIPJACK_ECB64), carried(CKM_SKIPJACK_CBC64),
    carried(CKM_SKIPJACK_OFB64), carried(CKM_SKIPJACK_CFB64), carried(CKM_SKIPJACK_CFB32),
    carried(CKM_SKIPJACK_CFB16), carried(CKM_SKIPJACK_CFB8), carried(CKM_SKIPJACK_WRAP),
    carried(CKM_SKIPJACK_PRIVATE_WRAP), carried(CKM_SKIPJACK_RELAYX),
    carried(CKM_BATON_KEY_GEN), carried(CKM_BATON_ECB128), carried(CKM_BATON_ECB96),
    carried(CKM_BATON_CBC128), carried(CKM_BATON_COUNTER), carried(CKM_BATON_SHUFFLE),
    carried(CKM_BATON_WRAP), carried(CKM_JUNIPER_KEY_GEN), carried(CKM_JUNIPER_ECB128),
    carried(CKM_JUNIPER_CBC128), carried(CKM_JUNIPER_COUNTER), carried(CKM_JUNIPER_SHUFFLE),
    carried(CKM_JUNIPER_WRAP), carried(CKM_FASTHASH), carried(CKM_PBE_MD5_CAST_CBC),
    carried(CKM_PBE_MD5_CAST3_CBC), carried(CKM_PBE_MD5_CAST128_CBC),
    carried(CKM_PBE_SHA1_CAST128_CBC), carried(CKM_KEY_WRAP_SET_OAEP),
    carried(CKM_KEY_WRAP_LYNKS), carried(CKM_CONCATENATE_BASE_AND_KEY),
    carried(CKM_CONCATENATE_BASE_AND_DATA), carried(CKM_CONCATENATE_DATA_AND_BASE),
    carried(CKM_XOR_BASE_AND_DATA), carried(CKM_EXTRACT_KEY_FROM_KEY),
};

constexpr size_t countListed(uint8_t kind) {
  size_t n = 0;
  for (const TableRow& row : kRows) n += (row.tokens & kind) != 0 ? 1 : 0;
  return n;
}
static_assert(countListed(kUsbTokenKind) == 49, "49 mechanisms on a USB token");
static_assert(countListed(kSoftTokenKind) == 36, "36 mechanisms on the software token");

constexpr bool typesUnique() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    for (size_t j = i + 1; j < kRows.size(); ++j) {
      if (kRows[i].type == kRows[j].type) return false;
    }
  }
  return true;
}
static_assert(typesUnique(), "no mechanism type occurs twice");

}  // namespace

std::vector<MechanismRow> mechanismRows(TokenKind kind) {
  std::vector<MechanismRow> rows;
  rows.reserve(kRows.size());
  for (const TableRow& r : kRows) {
    const uint8_t listed = (r.tokens & kind) != 0 ? 1 : 0;
    const bool card = kind == kUsbTokenKind && r.cardMax != 0;
    rows.push_back(MechanismRow{
        {r.type, nullptr, 0},
        listed != 0 ? CK_MECHANISM_INFO{card ? r.cardMin : r.min, card ? r.cardMax : r.max, r.flags}
                    : CK_MECHANISM_INFO{0, 0, 0},
        listed, listed != 0 ? static_cast<uint8_t>(r.unit) : uint8_t{0}});
  }
  return rows;
}

CK_RV CII_InitMechanism(MECHANISM_LIST* list, TokenKind kind) {
  try {
    list->rows = mechanismRows(kind);
  } catch (const std::bad_alloc&) {
    HLOG_ERROR("------------>CII_InitMechanism List", CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
  }
  list->rowCount = kMechanismRows;
  list->listedCount = static_cast<uint32_t>(countListed(kind));
  return CKR_OK;
}

CK_RV CII_FreeMechanismList(MECHANISM_LIST* list) {
  HLOG_DEBUG("======>Free MechanismList Begin", 0);
  list->rows.clear();
  list->rows.shrink_to_fit();
  list->rowCount = 0;
  list->listedCount = 0;
  HLOG_DEBUG("======>Free MechanismList End", 0);
  return CKR_OK;
}

std::vector<CK_MECHANISM_TYPE> listedMechanismTypes(const MECHANISM_LIST& list) {
  std::vector<CK_MECHANISM_TYPE> types;
  types.reserve(list.listedCount);
  for (const MechanismRow& row : list.rows) {
    if (row.listed != 0) types.push_back(row.mechanism.mechanism);
  }
  return types;
}

const MechanismRow* findListedMechanism(const MECHANISM_LIST& list, CK_MECHANISM_TYPE type) {
  for (const MechanismRow& row : list.rows) {
    if (row.listed != 0 && row.mechanism.mechanism == type) return &row;
  }
  return nullptr;
}

CK_RV checkMechanismUse(const MECHANISM_LIST& list, CK_MECHANISM_TYPE type, CK_FLAGS use) {
  const MechanismRow* row = findListedMechanism(list, type);
  if (row != nullptr && (row->info.flags & use) == use) return CKR_OK;
  HLOG_ERROR("------>the token does not offer the mechanism for this use", CKR_MECHANISM_INVALID);
  return CKR_MECHANISM_INVALID;
}

bool keySizeListed(const MECHANISM_LIST& list, CK_MECHANISM_TYPE type, CK_ULONG bits) {
  const MechanismRow* row = findListedMechanism(list, type);
  if (row == nullptr || row->bitsPerUnit == 0) return false;
  const CK_ULONG unit = row->bitsPerUnit;
  return bits >= row->info.ulMinKeySize * unit && bits <= row->info.ulMaxKeySize * unit;
}

}  // namespace halvex
