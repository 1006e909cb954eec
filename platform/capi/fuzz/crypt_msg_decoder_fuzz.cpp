// PKCS#7 messages from outside through the message decoder, as a page's
// envelope or signed data reaches it: decoded in one or two updates (the
// detached content after the message), the signature checked against the
// fixed recipient's certificate and the envelope opened with its key in
// the software provider. Whatever the bytes, each control answers once and
// the content is streamed out at most once, as one final piece. The input:
//   flags (1 byte): bit 0 detached, bits 1-2 the type asked for (0 any,
//     1 signed, 2 enveloped), bit 3 the message in two updates
//   message length (2 bytes, big-endian), the message, then the detached
//   content
#include "soft_provider.h"
#include "private_root.h"
#include "velk/capi_msg.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

HCRYPTPROV g_recipient = 0;
std::vector<uint8_t> g_certificate;

struct Streamed {
  size_t bytes = 0;
  int finals = 0;
  static BOOL Take(const void* arg, BYTE*, DWORD length, BOOL final) {
    auto* self = static_cast<Streamed*>(const_cast<void*>(arg));
    if (self->finals != 0) abort();  // nothing after the final piece
    self->bytes += length;
    self->finals += final ? 1 : 0;
    return TRUE;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  fuzzinput::RegisterSoftProvider();
  g_recipient = fuzzinput::RecipientContainer("fuzz-recipient");
  g_certificate = fuzzinput::RecipientCertificate();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool detached = (data[0] & 1) != 0;
  static constexpr DWORD kTypes[] = {0, CMSG_SIGNED, CMSG_ENVELOPED, 0};
  const DWORD type = kTypes[(data[0] >> 1) & 3];
  const bool twoUpdates = (data[0] & 8) != 0;
  const size_t length = std::min<size_t>((size_t{data[1]} << 8) | data[2], size - 3);
  const BYTE* message = data + 3;
  const BYTE* content = message + length;
  const size_t contentLength = size - 3 - length;

  Streamed out;
  const CMSG_STREAM_INFO stream{0xFFFFFFFFu, &Streamed::Take, &out};
  const HCRYPTMSG msg = velk_CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                  detached ? CMSG_DETACHED_FLAG : 0, type, 0, nullptr, &stream);
  if (msg == 0) abort();
  BOOL ok = TRUE;
  if (twoUpdates && length > 1) {
    ok = velk_CryptMsgUpdate(msg, message, static_cast<DWORD>(length / 2), FALSE) &&
         velk_CryptMsgUpdate(msg, message + length / 2, static_cast<DWORD>(length - length / 2), TRUE);
  } else {
    ok = velk_CryptMsgUpdate(msg, message, static_cast<DWORD>(length), TRUE);
  }
  if (ok && detached) ok = velk_CryptMsgUpdate(msg, content, static_cast<DWORD>(contentLength), TRUE);
  const int finalsAfterUpdates = out.finals;

  const velk_cmsg_blob certificate{static_cast<DWORD>(g_certificate.size()), g_certificate.data()};
  const BOOL verified = velk_CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, &certificate);
  const CMSG_CTRL_DECRYPT_PARA para{sizeof(CMSG_CTRL_DECRYPT_PARA), g_recipient, AT_KEYEXCHANGE, 0};
  const BOOL opened = velk_CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para);
  // A message is signed or enveloped, never both; only an opened envelope
  // streams after the updates, and a second opening is refused.
  if (verified && opened) abort();
  if (opened && out.finals != 1) abort();
  if (!opened && out.finals != finalsAfterUpdates) abort();
  if (opened && velk_CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para)) abort();
  if (!velk_CryptMsgClose(msg)) abort();
  return 0;
}
