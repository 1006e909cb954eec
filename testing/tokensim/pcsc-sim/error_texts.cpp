/*
 * Maps PC/SC result codes to fixed English texts by a linear search over a constant table. A code
 * not in the table is formatted as hex into a per-thread buffer instead.
 */
#include "error_texts.h"

#include <cstdio>

namespace pcscsim {

namespace {

// The texts are string literals, so every pointer from the table stays valid for the life of the
// program.
struct ErrorText {
  LONG code;
  const char* text;
};

// Lookup stops at the first entry whose code matches, so the order only matters if a code is
// listed twice. Different codes may share a text, as SCARD_E_NO_ACCESS and
// SCARD_W_SECURITY_VIOLATION do with "Access denied.".
constexpr ErrorText kTexts[] = {
    {SCARD_S_SUCCESS, "Command successful."},
    {SCARD_F_INTERNAL_ERROR, "Internal error."},
    {SCARD_E_CANCELLED, "Command cancelled."},
    {SCARD_E_INVALID_HANDLE, "Invalid handle."},
    {SCARD_E_INVALID_PARAMETER, "Invalid parameter given."},
    {SCARD_E_INVALID_TARGET, "Invalid target given."},
    {SCARD_E_NO_MEMORY, "Not enough memory."},
    {SCARD_F_WAITED_TOO_LONG, "Waited too long."},
    {SCARD_E_INSUFFICIENT_BUFFER, "Insufficient buffer."},
    {SCARD_E_UNKNOWN_READER, "Unknown reader specified."},
    {SCARD_E_TIMEOUT, "Command timeout."},
    {SCARD_E_SHARING_VIOLATION, "Sharing violation."},
    {SCARD_E_NO_SMARTCARD, "No smart card inserted."},
    {SCARD_E_UNKNOWN_CARD, "Unknown card."},
    {SCARD_E_CANT_DISPOSE, "Cannot dispose handle."},
    {SCARD_E_PROTO_MISMATCH, "Card protocol mismatch."},
    {SCARD_E_NOT_READY, "Subsystem not ready."},
    {SCARD_E_INVALID_VALUE, "Invalid value given."},
    {SCARD_E_SYSTEM_CANCELLED, "System cancelled."},
    {SCARD_F_COMM_ERROR, "RPC transport error."},
    {SCARD_F_UNKNOWN_ERROR, "Unknown error."},
    {SCARD_E_INVALID_ATR, "Invalid ATR."},
    {SCARD_E_NOT_TRANSACTED, "Transaction failed."},
    {SCARD_E_READER_UNAVAILABLE, "Reader is unavailable."},
    {SCARD_P_SHUTDOWN, "Shutdown."},
    {SCARD_E_PCI_TOO_SMALL, "PCI struct too small."},
    {SCARD_E_READER_UNSUPPORTED, "Reader is unsupported."},
    {SCARD_E_DUPLICATE_READER, "Reader already exists."},
    {SCARD_E_CARD_UNSUPPORTED, "Card is unsupported."},
    {SCARD_E_NO_SERVICE, "Service not available."},
    {SCARD_E_SERVICE_STOPPED, "Service was stopped."},
    {SCARD_E_UNSUPPORTED_FEATURE, "Feature not supported."},
    {SCARD_E_ICC_INSTALLATION, "No primary provider for the card."},
    {SCARD_E_ICC_CREATEORDER, "Object creation order not supported."},
    {SCARD_E_DIR_NOT_FOUND, "Directory not found on the card."},
    {SCARD_E_FILE_NOT_FOUND, "File not found on the card."},
    {SCARD_E_NO_DIR, "Not a directory."},
    {SCARD_E_NO_FILE, "Not a file."},
    {SCARD_E_NO_ACCESS, "Access denied."},
    {SCARD_E_WRITE_TOO_MANY, "Card is full."},
    {SCARD_E_BAD_SEEK, "Error setting the file pointer."},
    {SCARD_E_INVALID_CHV, "Invalid PIN."},
    {SCARD_E_UNKNOWN_RES_MNG, "Unknown resource manager error."},
    {SCARD_E_NO_SUCH_CERTIFICATE, "No such certificate."},
    {SCARD_E_CERTIFICATE_UNAVAILABLE, "Certificate unavailable."},
    {SCARD_E_NO_READERS_AVAILABLE, "Cannot find a smart card reader."},
    {SCARD_E_COMM_DATA_LOST, "Communication data lost."},
    {SCARD_E_NO_KEY_CONTAINER, "No key container."},
    {SCARD_E_SERVER_TOO_BUSY, "Server too busy."},
    {SCARD_W_UNSUPPORTED_CARD, "Card is not supported."},
    {SCARD_W_UNRESPONSIVE_CARD, "Card is unresponsive."},
    {SCARD_W_UNPOWERED_CARD, "Card is unpowered."},
    {SCARD_W_RESET_CARD, "Card was reset."},
    {SCARD_W_REMOVED_CARD, "Card was removed."},
    {SCARD_W_SECURITY_VIOLATION, "Access denied."},
    {SCARD_W_WRONG_CHV, "Wrong PIN."},
    {SCARD_W_CHV_BLOCKED, "PIN blocked."},
    {SCARD_W_EOF, "End of file."},
    {SCARD_W_CANCELLED_BY_USER, "Cancelled by user."},
    {SCARD_W_CARD_NOT_AUTHENTICATED, "Card not authenticated."},
};

}  // namespace

// Searches the whole table for each call. A known code returns its literal, which the caller must
// not free or modify.
const char* errorText(LONG code) {
  for (const ErrorText& entry : kTexts)
    if (entry.code == code) return entry.text;
  // The text of an unknown code stays valid until the thread's next call.
  thread_local char unknown[48];
  // An unknown code prints as eight or more hex digits, so 0x80100099 gives "Unknown error:
  // 0x80100099". A negative code prints as 16 digits where unsigned long is 64 bits, and that
  // still fits in 48 bytes.
  std::snprintf(unknown, sizeof unknown, "Unknown error: 0x%08lX", static_cast<unsigned long>(code));
  // The buffer is thread_local, so threads do not overwrite each other's text. A later call on the
  // same thread does overwrite it.
  return unknown;
}

}  // namespace pcscsim
