// Reading the records of the state file into a struct, one rule per tag.
// Shared by the card's top-level records and the nested application records.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "tlv.h"

namespace tokensim::state {

using Bytes = std::span<const std::uint8_t>;

inline bool asU8(Bytes v, std::uint8_t& out) {
  if (v.size() != 1) return false;
  out = v[0];
  return true;
}

inline bool asU16(Bytes v, std::uint16_t& out) {
  if (v.size() != 2) return false;
  out = readU16BE(v);
  return true;
}

inline bool asU32(Bytes v, std::uint32_t& out) {
  if (v.size() != 4) return false;
  out = readU32BE(v);
  return true;
}

inline bool asBool(Bytes v, bool& out) {
  if (v.size() != 1 || v[0] > 1) return false;
  out = v[0] == 1;
  return true;
}

inline bool asText(Bytes v, std::string& out, std::size_t max) {
  if (v.size() > max) return false;
  out.assign(v.begin(), v.end());
  return true;
}

inline bool asBytes(Bytes v, std::vector<std::uint8_t>& out, std::size_t max) {
  if (v.size() > max) return false;
  out.assign(v.begin(), v.end());
  return true;
}

template <std::size_t N>
bool asArray(Bytes v, std::array<std::uint8_t, N>& out) {
  if (v.size() != N) return false;
  std::copy(v.begin(), v.end(), out.begin());
  return true;
}

// optional: at most once; required: exactly once; repeated: any number of
// times, each record decoded in turn (a list of objects).
enum class Presence { optional, required, repeated };

template <typename T>
struct FieldRule {
  std::uint16_t tag;
  std::string_view name;
  Presence presence;
  bool (*decode)(Bytes, T&);
};

template <typename T>
bool decodeFields(const std::vector<TlvRecord>& records, std::span<const FieldRule<T>> rules,
                  T& out, std::string& error) {
  std::set<std::uint16_t> seen;
  for (const auto& rec : records) {
    const auto rule = std::find_if(rules.begin(), rules.end(),
                                   [&](const FieldRule<T>& r) { return r.tag == rec.tag; });
    if (rule == rules.end()) continue;  // a record of a later version
    if (!seen.insert(rec.tag).second && rule->presence != Presence::repeated) {
      error = "duplicate field " + std::string(rule->name);
      return false;
    }
    if (!rule->decode(rec.value, out)) {
      error = "bad field " + std::string(rule->name);
      return false;
    }
  }
  for (const auto& rule : rules) {
    if (rule.presence == Presence::required && !seen.contains(rule.tag)) {
      error = "missing field " + std::string(rule.name);
      return false;
    }
  }
  return true;
}

// Decodes a nested record with its own rules.
template <typename T>
bool decodeNested(Bytes v, std::span<const FieldRule<T>> rules, T& out) {
  const auto records = parseTlv(v);
  if (!records) return false;
  std::string ignored;
  return decodeFields<T>(*records, rules, out, ignored);
}

}  // namespace tokensim::state
