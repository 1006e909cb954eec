// The transport and the command framing with capacities from outside: one
// exchange with the 61xx and 6Cxx completions, the APDU framer, the 6Cxx
// resend, the reader-list filter and the framed command road. The first
// byte picks the part; card answers come from the rest of the input after
// the part's own fields (fake_pcsc.h). Nothing is written past a capacity.
#include "cos/apdu.h"
#include "cos/command_set.h"
#include "cos/exchange.h"
#include "fake_pcsc.h"
#include "input_reader.h"
#include "private_root.h"
#include "transport/transport.h"
#include "transport/wrong_length.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace pemberx;

namespace {

constexpr std::uint8_t kGuard = 0xA5;
constexpr SCARDHANDLE kCard = 0x2000;

// A caller's buffer: `capacity` bytes and guard bytes behind them. Capacity
// 0 with `none` is no buffer at all (a null span).
struct Buffer {
  Buffer(std::size_t capacity, bool none) : bytes(capacity + 16, kGuard), capacity(capacity), none(none) {}
  std::span<std::uint8_t> Span() { return none && capacity == 0 ? std::span<std::uint8_t>() : std::span(bytes.data(), capacity); }
  void CheckGuard() const {
    if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(capacity), bytes.end(), [](auto b) { return b != kGuard; }))
      abort();
  }
  std::vector<std::uint8_t> bytes;
  std::size_t capacity;
  bool none;
};

void Transmit(fuzzinput::Reader& in) {
  const std::uint8_t flags = in.U8();
  const auto command = in.Bytes16();
  Buffer answer(in.U16(), flags & 1);
  fakepcsc::Start(in.Rest());
  std::uint32_t answerLen = 0xDEADBEEF;
  const std::uint32_t sw = CCIDKey_Transmit(kCard, command, answer.Span(), answerLen);
  answer.CheckGuard();
  if (sw != kExchangeFailed && sw != kCardGone && (sw > 0xFFFF || answerLen > answer.capacity)) abort();
  // The first command goes out unchanged; a second one is a GET RESPONSE or
  // the resend with the length the card asked for.
  const auto& sent = fakepcsc::Sent();
  if (sent.empty() || sent.size() > 2) abort();
  if (!std::equal(sent[0].begin(), sent[0].end(), command.begin(), command.end())) abort();
  if (sent.size() == 2) {
    const auto& second = sent[1];
    const bool getResponse = second.size() == 5 && second[0] == 0x00 && second[1] == 0xC0;
    const bool resend = second == WrongLengthResend(command, second.empty() ? 0 : second.back());
    if (!getResponse && !resend) abort();
  }
}

void Build(fuzzinput::Reader& in) {
  const auto apduCase = static_cast<ApduCase>(in.U8() % 4 + 1);
  const std::uint8_t cla = in.U8(), ins = in.U8(), p1 = in.U8(), p2 = in.U8();
  const std::uint16_t le = in.U16();
  Buffer out(in.U16(), false);
  // Data longer than one APDU holds is part of the input space too.
  const std::size_t repeat = in.U8();
  std::vector<std::uint8_t> data;
  const auto chunk = in.Rest();
  for (std::size_t i = 0; i <= repeat; ++i) data.insert(data.end(), chunk.begin(), chunk.end());
  if (repeat > 0 && data.size() < kMaxApduLength) data.resize(kMaxApduLength + (repeat & 1), 0x5A);
  const std::size_t n = COS_BuildApdu(apduCase, cla, ins, p1, p2, data, le, out.Span());
  out.CheckGuard();
  if (n > out.capacity) abort();
  if (n == 0) return;
  const std::size_t expected = apduCase == ApduCase::case4   ? 9 + data.size()
                               : apduCase == ApduCase::case3 ? 7 + data.size()
                                                             : 7;
  if (n != expected || out.bytes[0] != cla || out.bytes[1] != ins || out.bytes[4] != 0) abort();
}

void Resend(fuzzinput::Reader& in) {
  const std::uint8_t sw2 = in.U8();
  const auto command = in.Rest();
  const auto resend = WrongLengthResend(command, sw2);
  if (resend.empty()) return;
  if (resend.size() > command.size() + 2 || resend.back() != sw2 || !std::equal(command.begin(), command.begin() + 4, resend.begin()))
    abort();
}

void Filter(fuzzinput::Reader& in) {
  Buffer out(in.U16(), false);
  const auto readers = in.Rest();
  const std::span<const char> text(reinterpret_cast<const char*>(readers.data()), readers.size());
  std::span<std::uint8_t> bytes = out.Span();
  const std::uint32_t n = CCIDKey_FilterReaders(std::span(reinterpret_cast<char*>(bytes.data()), bytes.size()), text);
  out.CheckGuard();
  if (n > out.capacity) abort();
  // Every kept name is a token reader's.
  std::string_view kept(reinterpret_cast<const char*>(out.bytes.data()), n);
  while (!kept.empty() && kept.front() != '\0') {
    const std::string_view name = kept.substr(0, kept.find('\0'));
    if (name.find(kTokenReaderText) == std::string_view::npos) abort();
    kept.remove_prefix(std::min(kept.size(), name.size() + 1));
  }
}

// Descriptors of every shape, one with a second success status.
constexpr const CommandDescriptor* kDescriptors[] = {
    &cmd::kGenRandom, &cmd::kDevAuth, &cmd::kGetPinInfo, &cmd::kCloseContainer,
    &cmd::kDigestUpdate, &cmd::kReadFile, &cmd::kExportPublicKey, &cmd::kTransmit,
};

void Command(fuzzinput::Reader& in) {
  const std::uint8_t pick = in.U8();
  const CommandDescriptor& desc = *kDescriptors[pick % std::size(kDescriptors)];
  Apdu apdu;
  apdu.p1 = in.U8();
  apdu.p2 = in.U8();
  apdu.le = in.U32() % 0x20000;
  apdu.data = in.Bytes16();
  Buffer out(in.U16(), pick & 0x80);
  fakepcsc::Start(in.Rest());
  std::uint32_t outLen = 0xDEADBEEF;
  const std::uint32_t sw = (pick & 0x40) ? SendCommand(kCard, desc, apdu) : SendCommand(kCard, desc, apdu, out.Span(), outLen);
  out.CheckGuard();
  if (sw > 0xFFFF) abort();
  if (!(pick & 0x40)) {
    if (sw != 0 && outLen != 0) abort();
    if (sw == 0 && (outLen > out.capacity || (apdu.le != 0 && outLen > apdu.le))) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  fuzzinput::Reader in({data, size});
  switch (in.U8() % 5) {
    case 0: Transmit(in); break;
    case 1: Build(in); break;
    case 2: Resend(in); break;
    case 3: Filter(in); break;
    case 4: Command(in); break;
  }
  return 0;
}
