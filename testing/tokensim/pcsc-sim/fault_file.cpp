/*
 * Parses the fault lines of a reader's text file and takes the first one that applies. A line is a
 * keyword from the syntax table, an argument whose form the keyword decides, and an optional
 * trailing "after N". takeFault reads every line and skips unparsable ones, reporting those that
 * are not blank. It picks the first line whose kind the caller asked for and whose instruction
 * filter fits, then rewrites the whole file: it counts "after" down, counts connect-sharing down,
 * or removes the line.
 */
#include "fault_file.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pcscsim {

namespace {

// Says what follows the keyword: nothing, a hex result code, a decimal count, a hex status word
// with an optional instruction, or a hex instruction byte.
enum class Argument { none, code, count, status, instruction };

struct FaultSyntax {
  std::string_view text;
  FaultKind kind;
  Argument argument;
};

// Lines are matched by prefix. Since no keyword is a prefix of another, at most one entry can
// match a line.
constexpr FaultSyntax kSyntax[] = {
    {"answer getresponse", FaultKind::answerGetResponse, Argument::none},
    {"answer wronglength", FaultKind::answerWrongLength, Argument::none},
    {"answer short", FaultKind::answerShort, Argument::count},
    {"answer status", FaultKind::answerStatus, Argument::status},
    {"transmit-error", FaultKind::transmitError, Argument::code},
    {"connect-error", FaultKind::connectError, Argument::code},
    {"connect-sharing", FaultKind::connectSharing, Argument::count},
    {"establish-error", FaultKind::establishError, Argument::code},
    {"list-error", FaultKind::listError, Argument::code},
    {"pull", FaultKind::pull, Argument::instruction},
};

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Base 16 accepts an optional 0x, so "0x6A82" and "6A82" both give 0x6A82. An empty string, a bare
// "0x", a sign or trailing text all give nullopt.
std::optional<unsigned long> parseNumber(std::string_view s, int base) {
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "XXXX" or "XXXX INS", both in hex: a status word and an instruction byte.
std::optional<Fault> parseStatusFault(std::string_view rest) {
  // If there is no gap, the whole of `rest` is the status word.
  const std::size_t gap = rest.find_first_of(" \t");
  const auto status = parseNumber(rest.substr(0, gap), 16);
  if (!status || *status > 0xFFFF) return std::nullopt;
  Fault fault{FaultKind::answerStatus, *status};
  if (gap == std::string_view::npos) return fault;
  // For example, "6A82 A4" gives status 0x6A82 bound to instruction 0xA4.
  const auto ins = parseNumber(trim(rest.substr(gap)), 16);
  if (!ins || *ins > 0xFF) return std::nullopt;
  fault.ins = static_cast<unsigned char>(*ins);
  return fault;
}

// A file that cannot be opened reads as no lines.
std::vector<std::string> readLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Truncates the file and writes every line back, each ending with a newline.
void writeLines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  std::ofstream out(file, std::ios::trunc);
  for (const std::string& line : lines) out << line << '\n';
}

// A fault line without its "after N".
std::optional<Fault> parseBareFault(std::string_view line) {
  for (const FaultSyntax& syntax : kSyntax) {
    if (!line.starts_with(syntax.text)) continue;
    const std::string_view rest = line.substr(syntax.text.size());
    // A keyword without an argument allows nothing but blanks after it.
    if (syntax.argument == Argument::none) {
      if (!trim(rest).empty()) return std::nullopt;
      return Fault{syntax.kind};
    }
    if (syntax.argument == Argument::instruction && trim(rest).empty()) return Fault{syntax.kind};
    // The argument must be separated from the keyword by whitespace, so "answer shortly" is
    // rejected rather than read as "answer short".
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) return std::nullopt;
    if (syntax.argument == Argument::status) return parseStatusFault(trim(rest));
    // A bare "pull" has no instruction, so it fires for any command.
    if (syntax.argument == Argument::instruction) {
      const auto ins = parseNumber(trim(rest), 16);
      if (!ins || *ins > 0xFF) return std::nullopt;
      return Fault{syntax.kind, 0, static_cast<unsigned char>(*ins)};
    }
    // Codes are hex and counts are decimal. "transmit-error 80100016" gives 0x80100016, while
    // "answer short 1" gives 1.
    const auto value = parseNumber(trim(rest), syntax.argument == Argument::code ? 16 : 10);
    if (!value) return std::nullopt;
    return Fault{syntax.kind, *value};
  }
  return std::nullopt;
}

// Splits a trailing "after N" off `line`; nullopt when it is malformed.
std::optional<unsigned long> splitAfter(std::string_view& line) {
  // Only the last " after" is split off. A line without one gets 0, meaning the fault fires now.
  // "pull A4 after 2" yields 2 and leaves "pull A4".
  const std::size_t at = line.rfind(" after");
  if (at == std::string_view::npos) return 0;
  const auto count = parseNumber(trim(line.substr(at + 6)), 10);
  if (!count) return std::nullopt;
  line = trim(line.substr(0, at));
  return count;
}

}  // namespace

std::optional<Fault> parseFault(std::string_view line) {
  line = trim(line);
  // "after" is split off first, so the argument parsers never see it. A malformed count rejects
  // the whole line.
  const std::optional<unsigned long> after = splitAfter(line);
  if (!after) return std::nullopt;
  std::optional<Fault> fault = parseBareFault(line);
  if (fault) fault->after = *after;
  return fault;
}

std::optional<Fault> takeFault(const std::filesystem::path& file, std::initializer_list<FaultKind> kinds,
                               std::optional<unsigned char> ins) {
  std::vector<std::string> lines = readLines(file);
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    const std::optional<Fault> fault = parseFault(*it);
    if (!fault) {
      if (!trim(*it).empty()) std::fprintf(stderr, "pcsc-sim: %s: not a fault: %s\n", file.c_str(), it->c_str());
      continue;
    }
    if (std::find(kinds.begin(), kinds.end(), fault->kind) == kinds.end()) continue;
    // A fault bound to an instruction fires only for that instruction. A call with no instruction,
    // as for an APDU under two bytes, never matches one.
    if (fault->ins && fault->ins != ins) continue;
    // A delayed fault counts down and reports nothing. "pull after 2" becomes "pull after 1", then
    // "pull after 0", and fires on the third matching call.
    if (fault->after > 0) {
      const std::string_view text = trim(*it);
      *it = std::string(text.substr(0, text.rfind(" after"))) + " after " + std::to_string(fault->after - 1);
      writeLines(file, lines);
      return std::nullopt;
    }
    // "connect-sharing 0" is spent, so its line is erased. The search then starts again on the
    // rewritten file, because erasing invalidated the iterator.
    if (fault->kind == FaultKind::connectSharing && fault->value == 0) {
      lines.erase(it);  // used up
      writeLines(file, lines);
      return takeFault(file, kinds, ins);
    }
    // "connect-sharing N" fires N times: each use rewrites the line with one less, and at 1 the
    // line is erased.
    if (fault->kind == FaultKind::connectSharing && fault->value > 1) {
      *it = "connect-sharing " + std::to_string(fault->value - 1);
    } else {
      // Every other fault fires once and its line is removed.
      lines.erase(it);
    }
    writeLines(file, lines);
    return fault;
  }
  return std::nullopt;
}

}  // namespace pcscsim
