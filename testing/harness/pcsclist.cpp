// pcsclist: lists the PC/SC readers and whether a card is in each; with
// --apdu, sends one command (or --repeat N of them) to the first reader whose
// name contains --reader (default "QMX CCID KEY 0") and prints the answer.
// The harness uses `pcsclist --present` as its readiness probe.
//
//   pcsclist [--reader TEXT] [--present] [--apdu HEX [--repeat N]]
//
// Exit codes: 0 done; 1 no matching reader with a card, or a PC/SC failure;
// 2 bad arguments.
#include <winscard.h>
#include <wintypes.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: pcsclist [--reader TEXT] [--present] [--apdu HEX [--repeat N]]\n";

// An empty `apdu` means only listing; `reader` is matched as a substring of reader names, not as a
// whole name.
struct Options {
  std::string reader = "QMX CCID KEY 0";
  bool present = false;
  std::optional<std::vector<std::uint8_t>> apdu;
  long repeat = 1;
};

// Spaces and colons are dropped first, then an even, non-zero count of hex digits is needed: "00
// A4:04 00" becomes "00A40400" and four bytes. A pair such as "0G" stops strtoul after one
// character, so the whole text is rejected.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != ':') digits += c;
  }
  if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = digits.substr(i, 2);
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

void printHex(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) std::printf("%02X", b);
}

// An option that takes a value but is last, and any unknown word, fall to the final branch and
// fail. An APDU shorter than four bytes is rejected. `--repeat ""` leaves `end` at the empty
// string's terminator with value 0, which the `< 1` check rejects.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--present") {
      o.present = true;
    } else if (a == "--reader" && hasValue) {
      o.reader = argv[++i];
    } else if (a == "--apdu" && hasValue) {
      o.apdu = parseHex(argv[++i]);
      if (!o.apdu || o.apdu->size() < 4) return std::nullopt;
    } else if (a == "--repeat" && hasValue) {
      char* end = nullptr;
      o.repeat = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || o.repeat < 1) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// `rv_` starts as an error, so the destructor releases the context only when SCardEstablishContext
// succeeded.
class Context {
 public:
  Context() { rv_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_); }
  ~Context() {
    if (rv_ == SCARD_S_SUCCESS) SCardReleaseContext(ctx_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  LONG status() const { return rv_; }
  SCARDCONTEXT get() const { return ctx_; }

 private:
  SCARDCONTEXT ctx_ = 0;
  LONG rv_ = SCARD_F_INTERNAL_ERROR;
};

// Connects in shared mode, accepting T=0 or T=1; the protocol the card settles on is kept for
// transmit. Disconnect happens only after a successful connect and leaves the card as it is.
class Connection {
 public:
  Connection(SCARDCONTEXT ctx, const std::string& reader) {
    rv_ = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED,
                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol_);
  }
  ~Connection() {
    if (rv_ == SCARD_S_SUCCESS) SCardDisconnect(card_, SCARD_LEAVE_CARD);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  LONG status() const { return rv_; }

  // The PCI is chosen from the negotiated protocol, and the answer buffer is grown to 65538 bytes
  // before each call. It is then cut to the length SCardTransmit reports, or emptied on failure.
  LONG transmit(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& answer) {
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    answer.resize(65538);
    DWORD length = static_cast<DWORD>(answer.size());
    const LONG rv = SCardTransmit(card_, pci, command.data(), static_cast<DWORD>(command.size()),
                                  nullptr, answer.data(), &length);
    answer.resize(rv == SCARD_S_SUCCESS ? length : 0);
    return rv;
  }

 private:
  SCARDHANDLE card_ = 0;
  DWORD protocol_ = 0;
  LONG rv_ = SCARD_F_INTERNAL_ERROR;
};

// The first call asks only for the size and the second fills the buffer. The result is a
// multi-string, names each ending in NUL and the list in an extra NUL: "A\0B\0\0" yields "A" and
// "B". The loop also stops at `length`.
std::vector<std::string> listReaders(SCARDCONTEXT ctx, LONG* rv) {
  DWORD length = 0;
  *rv = SCardListReaders(ctx, nullptr, nullptr, &length);
  if (*rv != SCARD_S_SUCCESS) return {};
  std::vector<char> buffer(length);
  *rv = SCardListReaders(ctx, nullptr, buffer.data(), &length);
  if (*rv != SCARD_S_SUCCESS) return {};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < length && buffer[i] != '\0';) {
    names.emplace_back(&buffer[i]);
    i += names.back().size() + 1;
  }
  return names;
}

// A zero timeout with an UNAWARE current state makes SCardGetStatusChange report the reader's
// state at once. A failure counts as no card.
bool cardPresent(SCARDCONTEXT ctx, const std::string& reader) {
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  if (SCardGetStatusChange(ctx, 0, &state, 1) != SCARD_S_SUCCESS) return false;
  return (state.dwEventState & SCARD_STATE_PRESENT) != 0;
}

// Returns 1 so that main can return its result directly.
int fail(const char* what, LONG rv) {
  std::fprintf(stderr, "pcsclist: %s: %s (0x%08lX)\n", what, pcsc_stringify_error(rv),
               static_cast<unsigned long>(rv));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Context context;
  if (context.status() != SCARD_S_SUCCESS) return fail("SCardEstablishContext", context.status());
  LONG rv = SCARD_S_SUCCESS;
  const std::vector<std::string> readers = listReaders(context.get(), &rv);
  if (rv != SCARD_S_SUCCESS) return fail("SCardListReaders", rv);

  // Every reader is printed, but only the first whose name contains the text and that holds a card
  // is chosen.
  std::optional<std::string> chosen;
  for (const std::string& name : readers) {
    const bool present = cardPresent(context.get(), name);
    std::printf("reader: %s [%s]\n", name.c_str(), present ? "card" : "no card");
    if (!chosen && present && name.find(options->reader) != std::string::npos) chosen = name;
  }
  // With neither `--present` nor `--apdu`, a missing match is not an error and the listing alone
  // exits 0.
  if ((options->present || options->apdu) && !chosen) {
    std::fprintf(stderr, "pcsclist: no reader with a card matches \"%s\"\n",
                 options->reader.c_str());
    return 1;
  }
  if (!options->apdu) return 0;

  Connection connection(context.get(), *chosen);
  if (connection.status() != SCARD_S_SUCCESS) return fail("SCardConnect", connection.status());
  std::vector<std::uint8_t> answer;
  // The timing covers all repeats together, and only the last answer is printed.
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < options->repeat; ++i) {
    rv = connection.transmit(*options->apdu, answer);
    if (rv != SCARD_S_SUCCESS) return fail("SCardTransmit", rv);
  }
  const std::chrono::duration<double, std::micro> elapsed =
      std::chrono::steady_clock::now() - start;
  std::printf("answer: ");
  printHex(answer);
  std::printf("\n");
  if (options->repeat > 1) {
    std::printf("round trip: %.1f us on average over %ld commands\n",
                elapsed.count() / static_cast<double>(options->repeat), options->repeat);
  }
  return 0;
}
