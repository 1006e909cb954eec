// One APDU exchange with the 61xx and 6Cxx completions.
#include "kiv_log.h"
#include "pcsc_context.h"
#include "transport.h"
#include "wiped_buffer.h"
#include "wrong_length.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace pemberx {
namespace {

// One transmit inside its own transaction; `received` gets the byte count.
LONG TransmitOnce(SCARDHANDLE card, std::span<const std::uint8_t> command, WipedBuffer& receive,
                  DWORD& received) {
  Transaction transaction(card);
  received = static_cast<DWORD>(receive.size());
  const LONG rv = SCardTransmit(card, SCARD_PCI_T1, command.data(), static_cast<DWORD>(command.size()),
                                nullptr, receive.data(), &received);
  // What came back is wiped at the end; after a failure, all of it.
  receive.markUsed(rv == SCARD_S_SUCCESS ? received : receive.size());
  return rv;
}

// The card of the connection was taken out or reset under it.
bool CardGone(LONG rv) {
  return rv == SCARD_W_REMOVED_CARD || rv == SCARD_W_RESET_CARD || rv == SCARD_E_NO_SMARTCARD;
}

class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }

 private:
  std::vector<std::uint8_t>& bytes_;
};

}  // namespace

std::uint32_t CCIDKey_Transmit(SCARDHANDLE card, std::span<const std::uint8_t> command,
                               std::span<std::uint8_t> answer, std::uint32_t& answerLen) {
  WipedBuffer receive(kReceiveLimit, kWipeUsed);
  DWORD received = 0;
  LONG rv = TransmitOnce(card, command, receive, received);
  if (rv != SCARD_S_SUCCESS) {
    KIV_LOG_ERROR("SCardTransmit SCARD_PCI_T1", static_cast<std::uint32_t>(rv));
    return CardGone(rv) ? kCardGone : kExchangeFailed;
  }
  if (received < 2) {
    KIV_LOG_ERROR("SCardTransmit SCARD_PCI_T1 answer without status", received);
    return kExchangeFailed;
  }

  const std::uint8_t sw1 = receive[received - 2];
  const std::uint8_t sw2 = receive[received - 1];
  if (sw1 == 0x61) {
    const std::uint8_t getResponse[] = {0x00, 0xC0, 0x00, 0x00, sw2};
    rv = TransmitOnce(card, getResponse, receive, received);
    if (rv != SCARD_S_SUCCESS) {
      KIV_LOG_ERROR("resp==0x61 SCardTransmit SCARD_PCI_T1", static_cast<std::uint32_t>(rv));
      return kExchangeFailed;
    }
  } else if (sw1 == 0x6C) {
    std::vector<std::uint8_t> resend = WrongLengthResend(command, sw2);
    WipeOnExit wipe(resend);
    if (!resend.empty()) {
      rv = TransmitOnce(card, resend, receive, received);
      if (rv != SCARD_S_SUCCESS) {
        KIV_LOG_ERROR("resp==0x6c SCardTransmit SCARD_PCI_T1", static_cast<std::uint32_t>(rv));
        return kExchangeFailed;
      }
    }
  }
  if (received < 2) {
    KIV_LOG_ERROR("SCardTransmit SCARD_PCI_T1 answer without status", received);
    return kExchangeFailed;
  }

  const std::uint32_t dataLen = static_cast<std::uint16_t>(received - 2);
  if (dataLen > answer.size()) {
    KIV_LOG_ERROR("SCardTransmit SCARD_PCI_T1 answer longer than buffer", dataLen);
    return kExchangeFailed;
  }
  // The data, and the status bytes behind it when the caller's buffer has
  // room for them.
  const std::size_t copied = std::min<std::size_t>(received, answer.size());
  if (copied != 0) std::memcpy(answer.data(), receive.data(), copied);
  answerLen = dataLen;
  return (std::uint32_t{receive[received - 2]} << 8) | receive[received - 1];
}

}  // namespace pemberx
