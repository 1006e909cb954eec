// The message functions: HCRYPTMSG numbers name message objects in a live
// set. A call takes a shared reference and the message's own lock, so a
// message closed while another thread uses it is freed when that call ends.
#include "crypt_msg.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace velk::capi {
namespace {

// One open message. The table and every call in progress each hold a shared reference, so removal
// from the table drops only the table's reference.
struct Entry {
  std::mutex lock;  // one call at a time on a message
  // Freed with the Entry when the last shared reference is released.
  std::unique_ptr<Message> message;
};

// Process-wide map from HCRYPTMSG numbers to entries. mutex_ guards only the map; work on a
// message runs under the entry's own lock after Find returns.
class MessageTable {
 public:
  static MessageTable& Instance() {
    static MessageTable table;
    return table;
  }
  HCRYPTMSG Add(std::unique_ptr<Message> message) {
    auto entry = std::make_shared<Entry>();
    entry->message = std::move(message);
    std::lock_guard guard(mutex_);
    // The counter is raised under the lock, so two concurrent Adds never get the same number, and
    // the first handle is 1.
    const HCRYPTMSG handle = ++last_;
    entries_.emplace(handle, std::move(entry));
    return handle;
  }
  // Returns a copy of the shared pointer, so the entry outlives the map lock and a concurrent
  // Remove.
  std::shared_ptr<Entry> Find(HCRYPTMSG handle) {
    std::lock_guard guard(mutex_);
    const auto found = entries_.find(handle);
    return found == entries_.end() ? nullptr : found->second;
  }
  bool Remove(HCRYPTMSG handle) {
    std::lock_guard guard(mutex_);
    // erase counts the removed entries, so closing an unknown or already closed handle answers
    // false.
    return entries_.erase(handle) == 1;
  }

 private:
  std::mutex mutex_;
  HCRYPTMSG last_ = 0;
  std::map<HCRYPTMSG, std::shared_ptr<Entry>> entries_;
};

// Largest piece handed to the stream callback in one call.
constexpr std::size_t kStreamPiece = 0x10000;

}  // namespace

BOOL MsgFail(std::uint32_t code) {
  velk_set_last_error(code);
  return FALSE;
}

BOOL StreamSink::Emit(std::span<const BYTE> bytes, bool final) const {
  // Without a callback the bytes are dropped and the call counts as success.
  if (!present()) return TRUE;
  std::size_t at = 0;
  // A do-while guarantees at least one call, so even empty bytes deliver the final flag. For
  // example, 150000 bytes with final set go out as 65536, 65536 and 18928, and only the last piece
  // is marked final.
  do {
    const std::size_t n = std::min(kStreamPiece, bytes.size() - at);
    const bool last = final && at + n == bytes.size();
    // Cleared before the callback, so a refusal that sets no error reports CRYPT_E_MSG_ERROR
    // rather than a stale code.
    velk_set_last_error(0);
    if (!info_.pfnStreamOutput(info_.pvArg, const_cast<BYTE*>(bytes.data() + at),
                               static_cast<DWORD>(n), last ? TRUE : FALSE)) {
      return MsgFail(velk_get_last_error() != 0 ? velk_get_last_error() : CRYPT_E_MSG_ERROR);
    }
    at += n;
  } while (at < bytes.size());
  return TRUE;
}

BOOL StreamSink::EmitMessage(PKCS7* message) const {
  // The first i2d_PKCS7 call only measures the DER length. The second writes into the buffer,
  // advancing p.
  const int length = i2d_PKCS7(message, nullptr);
  if (length <= 0) return MsgFail(CRYPT_E_MSG_ERROR);
  Bytes encoded(static_cast<std::size_t>(length));
  unsigned char* p = encoded.data();
  i2d_PKCS7(message, &p);
  return Emit(encoded, true);
}

BOOL Message::Update(std::span<const BYTE> piece, bool final) {
  // Once the expected number of finals has arrived (one, or two when a second part is taken),
  // further updates fail.
  if (finals_ == (TakesSecondPart() ? 2 : 1)) return MsgFail(CRYPT_E_MSG_ERROR);
  // Enforces the cap on bytes held across updates. A piece that would exceed VELK_CMSG_MAX_HELD
  // fails, and nothing of it is appended.
  if (held_.size() + piece.size() > VELK_CMSG_MAX_HELD) return MsgFail(VELK_E_OUTOFMEMORY);
  held_.insert(held_.end(), piece.begin(), piece.end());
  if (!final) return TRUE;
  ++finals_;
  // std::exchange hands the held bytes to Complete and leaves held_ empty for a second part.
  return Complete(std::exchange(held_, Bytes{}));
}

}  // namespace velk::capi

using velk::capi::MessageTable;
using velk::capi::MsgFail;

extern "C" {

VELK_API HCRYPTMSG velk_CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags,
                                             DWORD dwMsgType, const void* pvMsgEncodeInfo,
                                             LPCSTR pszInnerContentObjID,
                                             const CMSG_STREAM_INFO* pStreamInfo) {
  if ((dwMsgEncodingType & PKCS_7_ASN_ENCODING) == 0) {
    MsgFail(VELK_ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (pvMsgEncodeInfo == nullptr || pStreamInfo == nullptr ||
      pStreamInfo->pfnStreamOutput == nullptr) {
    MsgFail(VELK_ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A null inner content type is accepted; a given one must be the PKCS#7 data OID.
  if (pszInnerContentObjID != nullptr &&
      std::string_view(pszInnerContentObjID) != VELK_OID_PKCS7_DATA) {
    MsgFail(CRYPT_E_OID_FORMAT);
    return 0;
  }
  std::unique_ptr<velk::capi::Message> message;
  if (dwMsgType == CMSG_SIGNED) {
    message = velk::capi::OpenSignedEncoder(
        dwFlags, *static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pvMsgEncodeInfo), *pStreamInfo);
  } else if (dwMsgType == CMSG_ENVELOPED) {
    message = velk::capi::OpenEnvelopedEncoder(
        *static_cast<const CMSG_ENVELOPED_ENCODE_INFO*>(pvMsgEncodeInfo), *pStreamInfo);
  } else {
    MsgFail(CRYPT_E_INVALID_MSG_TYPE);
    return 0;
  }
  // A null result from an opener yields 0 without setting another error here.
  return message ? MessageTable::Instance().Add(std::move(message)) : 0;
}

VELK_API HCRYPTMSG velk_CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags,
                                             DWORD dwMsgType, HCRYPTPROV /*hCryptProv*/,
                                             void* /*pRecipientInfo*/,
                                             const CMSG_STREAM_INFO* pStreamInfo) {
  if ((dwMsgEncodingType & PKCS_7_ASN_ENCODING) == 0) {
    MsgFail(VELK_ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A type of 0 lets the decoder accept whichever of signed or enveloped the bytes turn out to
  // hold.
  if (dwMsgType != 0 && dwMsgType != CMSG_SIGNED && dwMsgType != CMSG_ENVELOPED) {
    MsgFail(CRYPT_E_INVALID_MSG_TYPE);
    return 0;
  }
  std::unique_ptr<velk::capi::Message> message =
      velk::capi::OpenDecoder(dwFlags, dwMsgType, pStreamInfo);
  return message ? MessageTable::Instance().Add(std::move(message)) : 0;
}

VELK_API BOOL velk_CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData,
                                  BOOL fFinal) {
  const std::shared_ptr<velk::capi::Entry> entry = MessageTable::Instance().Find(hCryptMsg);
  if (!entry) return MsgFail(VELK_ERROR_INVALID_HANDLE);
  // A null pointer with a zero length is allowed and becomes an empty piece, for example a bare
  // final update.
  if (pbData == nullptr && cbData != 0) return MsgFail(VELK_ERROR_INVALID_PARAMETER);
  // The entry lock serializes calls on one message. The shared reference taken above keeps it
  // alive even if CryptMsgClose runs meanwhile.
  std::lock_guard guard(entry->lock);
  return entry->message->Update(std::span<const BYTE>(pbData, pbData ? cbData : 0),
                                fFinal != FALSE);
}

VELK_API BOOL velk_CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD /*dwFlags*/, DWORD dwCtrlType,
                                   const void* pvCtrlPara) {
  const std::shared_ptr<velk::capi::Entry> entry = MessageTable::Instance().Find(hCryptMsg);
  if (!entry) return MsgFail(VELK_ERROR_INVALID_HANDLE);
  if (pvCtrlPara == nullptr) return MsgFail(VELK_ERROR_INVALID_PARAMETER);
  std::lock_guard guard(entry->lock);
  return entry->message->Control(dwCtrlType, pvCtrlPara);
}

// Closing 0 succeeds and does nothing. Closing does not wait for calls in progress; the message is
// freed when the last of them releases its reference.
VELK_API BOOL velk_CryptMsgClose(HCRYPTMSG hCryptMsg) {
  if (hCryptMsg == 0) return TRUE;
  if (!MessageTable::Instance().Remove(hCryptMsg)) return MsgFail(VELK_ERROR_INVALID_HANDLE);
  return TRUE;
}

}  // extern "C"
