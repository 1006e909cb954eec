// The exported PC/SC client API. Each function checks its arguments, finds
// its context or card handle and hands the work to the pieces of this
// library; no exception leaves it.

// Declared with default visibility: these are the only exports.
#pragma GCC visibility push(default)
#include <PCSC/winscard.h>
#pragma GCC visibility pop

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <span>
#include <string>
#include <system_error>

#include "card.h"
#include "error_texts.h"
#include "exchange.h"
#include "fault_file.h"
#include "handle_table.h"
#include "reader_states.h"

// Protocol control structures exported as data; SCardTransmit copies the T1 one into the caller's
// receive PCI.
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

namespace {

using namespace pcscsim;

constexpr char kReaderGroups[] = "SCard$DefaultReaders\0";  // with the literal's NUL: a multi-string

// Runs an export's body; an exception becomes a PC/SC error.
template <class Body>
LONG guarded(Body&& body) noexcept {
  // Together with noexcept, the catch-all keeps every C++ exception from crossing the extern "C"
  // boundary, and allocation failure gets its own code.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return SCARD_E_NO_MEMORY;
  } catch (...) {
    return SCARD_F_INTERNAL_ERROR;
  }
}

// True when a caller's buffer of *length elements can take `needed` (no
// buffer asks only for the size; SCARD_AUTOALLOCATE asks for a copy).
template <class T>
bool fits(const T* buffer, const DWORD* length, std::size_t needed) {
  // For example, a length of 10 with 12 needed fails, while a null buffer passes with any length
  // and deliver only reports 12. This reads *length, so callers check length for null first.
  return buffer == nullptr || *length == SCARD_AUTOALLOCATE || *length >= needed;
}

// Hands `data` to the caller by the length conventions of the list and
// status calls; the caller has checked `fits`.
template <class T>
LONG deliver(std::span<const T> data, T* buffer, DWORD* length) {
  const std::size_t needed = data.size();
  if (buffer != nullptr) {
    // With SCARD_AUTOALLOCATE the caller passes the address of a pointer in place of a buffer, and
    // the malloc'd copy is stored through it.
    if (*length == SCARD_AUTOALLOCATE) {
      // Released by SCardFreeMemory.
      T* copy = static_cast<T*>(std::malloc(needed * sizeof(T)));
      if (copy == nullptr) return SCARD_E_NO_MEMORY;
      std::memcpy(copy, data.data(), needed * sizeof(T));
      *reinterpret_cast<T**>(buffer) = copy;
    } else {
      std::memcpy(buffer, data.data(), needed * sizeof(T));
    }
  }
  *length = static_cast<DWORD>(needed);
  return SCARD_S_SUCCESS;
}

template <class T>
LONG deliverChecked(std::span<const T> data, T* buffer, DWORD* length) {
  if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
  // On a buffer that is too small, the needed count is written back so the caller can retry with
  // enough room.
  if (!fits(buffer, length, data.size())) {
    *length = static_cast<DWORD>(data.size());
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  return deliver(data, buffer, length);
}

// The first folder-wide fault of `kind`, taken under the folder lock.
std::optional<Fault> takeFolderFault(const Context& context, FaultKind kind) {
  const auto files = context.folder.allFaultFiles();
  // The first look without the lock avoids locking when there are no faults files at all. The list
  // is read again under the lock because files may appear or vanish in between.
  if (files.empty()) return std::nullopt;
  FolderLock::Guard lock(*context.lock, FolderLock::oneOffOwner());
  for (const auto& file : context.folder.allFaultFiles())
    if (auto fault = takeFault(file, {kind})) return fault;
  return std::nullopt;
}

// SCARD_SHARE_DIRECT is not accepted.
bool validShare(DWORD share) { return share == SCARD_SHARE_SHARED || share == SCARD_SHARE_EXCLUSIVE; }

bool validDisposition(DWORD disposition) {
  return disposition == SCARD_LEAVE_CARD || disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD ||
         disposition == SCARD_EJECT_CARD;
}

// The token loses its volatile state on every disposition but "leave".
LONG dispose(CardHandle& handle, SCARDHANDLE id, DWORD disposition) {
  // A handle already marked removed has no token to reset, so it succeeds without touching the
  // folder.
  if (disposition == SCARD_LEAVE_CARD || handle.removed) return SCARD_S_SUCCESS;
  const Context& context = *handle.context;
  // The handle id is the lock owner, so inside this handle's own transaction the lock nests
  // instead of waiting.
  FolderLock::Guard lock(*context.lock, static_cast<FolderLock::Owner>(id));
  if (!lock.held()) return SCARD_F_COMM_ERROR;
  const LONG result = resetToken(context.folder, handle.reader);
  // The mark makes every later call on the handle report removal until SCardReconnect.
  if (result == SCARD_W_REMOVED_CARD) handle.removed = true;
  return result;
}

// Gives back the folder lock of every transaction the handle still holds.
void endAllTransactions(CardHandle& handle, SCARDHANDLE id) {
  // exchange(0) claims the whole count in one step, so concurrent callers release each counted
  // acquisition once between them.
  for (int n = handle.transactions.exchange(0); n > 0; --n)
    handle.context->lock->release(static_cast<FolderLock::Owner>(id));
}

// Notes and reports a token that has gone, also one pulled and put back (or
// replaced) since the handle connected: as a reader does, the handle then
// answers SCARD_W_REMOVED_CARD until it reconnects.
bool tokenGone(CardHandle& handle) {
  const TokenFolder& folder = handle.context->folder;
  // The insertion number noted at connect or reconnect is compared here. With 3 noted and 4 now,
  // the token counts as gone even though present() is true.
  if (!handle.removed && (!folder.present(handle.reader) ||
                          folder.insertion(handle.reader) != handle.insertion.load())) {
    // The mark is sticky; only SCardReconnect clears it.
    handle.removed = true;
  }
  return handle.removed;
}

}  // namespace

extern "C" {

LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
  return guarded([&]() -> LONG {
    if (phContext == nullptr) return SCARD_E_INVALID_PARAMETER;
    // Any scope up to SCARD_SCOPE_GLOBAL is accepted and otherwise ignored.
    if (dwScope > SCARD_SCOPE_GLOBAL) return SCARD_E_INVALID_VALUE;
    const char* dir = std::getenv("TOKENSIM_DIR");
    std::error_code ec;
    // Without TOKENSIM_DIR naming an existing folder, the service counts as not running.
    if (dir == nullptr || *dir == '\0' || !std::filesystem::is_directory(dir, ec)) return SCARD_E_NO_SERVICE;
    auto context = std::make_shared<Context>(dir);
    // An establishError fault returns its value as the PC/SC code; the context built above is then
    // dropped without being registered.
    if (const auto fault = takeFolderFault(*context, FaultKind::establishError))
      return static_cast<LONG>(fault->value);
    *phContext = HandleTable::instance().addContext(std::move(context));
    return SCARD_S_SUCCESS;
  });
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  return guarded([&]() -> LONG {
    HandleTable& table = HandleTable::instance();
    const auto context = table.context(hContext);
    if (!context) return SCARD_E_INVALID_HANDLE;
    // The context's card handles are removed first and give back the transaction locks they hold;
    // only then are waiters on the context woken to see released.
    for (const auto& [id, handle] : table.removeContext(hContext)) endAllTransactions(*handle, id);
    {
      // Setting the flag under the mutex keeps a waiter from checking it and then sleeping between
      // the write and the notify.
      std::lock_guard guard(context->mutex);
      context->released = true;
    }
    context->wake.notify_all();
    return SCARD_S_SUCCESS;
  });
}

LONG SCardIsValidContext(SCARDCONTEXT hContext) {
  return guarded([&]() -> LONG {
    return HandleTable::instance().context(hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
  });
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
  return guarded([&]() -> LONG {
    const auto context = HandleTable::instance().context(hContext);
    if (!context) return SCARD_E_INVALID_HANDLE;
    if (pcchReaders == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (const auto fault = takeFolderFault(*context, FaultKind::listError)) return static_cast<LONG>(fault->value);
    const auto readers = context->folder.readers();
    // A folder with no readers is an error here, not an empty list.
    if (readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    std::string list;
    // Each name is NUL-terminated and a final NUL closes the list, so readers "a" and "bc" give
    // "a\0bc\0\0", 6 chars.
    for (const std::string& reader : readers) list.append(reader).push_back('\0');
    list.push_back('\0');
    return deliverChecked<char>(list, mszReaders, pcchReaders);
  });
}

LONG SCardListReaderGroups(SCARDCONTEXT hContext, LPSTR mszGroups, LPDWORD pcchGroups) {
  return guarded([&]() -> LONG {
    if (!HandleTable::instance().context(hContext)) return SCARD_E_INVALID_HANDLE;
    // The span over the array counts 22 chars: the 20-char name, the literal's explicit \0 and the
    // implicit terminating NUL.
    return deliverChecked<char>(std::span(kReaderGroups), mszGroups, pcchGroups);
  });
}

LONG SCardFreeMemory(SCARDCONTEXT, LPCVOID pvMem) {
  // Frees copies that deliver made for SCARD_AUTOALLOCATE; free of a null pointer does nothing.
  std::free(const_cast<void*>(pvMem));
  return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                  LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  return guarded([&]() -> LONG {
    HandleTable& table = HandleTable::instance();
    const auto context = table.context(hContext);
    if (!context) return SCARD_E_INVALID_HANDLE;
    if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (!validShare(dwShareMode)) return SCARD_E_INVALID_VALUE;
    // Only T1 is emulated: the caller's mask must include it, and T1 is always the protocol
    // reported.
    if ((dwPreferredProtocols & SCARD_PROTOCOL_T1) == 0) return SCARD_E_PROTO_MISMATCH;
    // This comes before present(). A name with only NAME.empty gets "no smart card", while a name
    // with neither file is an unknown reader.
    if (context->folder.emptyReader(szReader)) {
      // A reader without a card: the attempt is noted for the tests.
      std::ofstream(context->folder.empty(szReader), std::ios::app) << "connect\n";
      return SCARD_E_NO_SMARTCARD;
    }
    if (!context->folder.present(szReader)) return SCARD_E_UNKNOWN_READER;

    std::error_code ec;
    // The folder lock is taken only when the reader has a faults file. connectSharing becomes a
    // sharing violation; connectError returns its own value.
    if (const auto faults = context->folder.faults(szReader); std::filesystem::exists(faults, ec)) {
      FolderLock::Guard lock(*context->lock, FolderLock::oneOffOwner());
      if (const auto fault = takeFault(faults, {FaultKind::connectError, FaultKind::connectSharing}))
        return fault->kind == FaultKind::connectSharing ? SCARD_E_SHARING_VIOLATION
                                                        : static_cast<LONG>(fault->value);
    }
    auto handle = std::make_shared<CardHandle>(context, hContext, szReader, dwShareMode);
    // The insertion number recorded here is what tokenGone later compares against.
    handle->insertion = context->folder.insertion(szReader);
    const SCARDHANDLE id = table.addHandle(std::move(handle));
    // An id of 0 from addHandle is reported as a sharing violation and leaves *phCard untouched.
    if (id == 0) return SCARD_E_SHARING_VIOLATION;
    *phCard = id;
    *pdwActiveProtocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  });
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol) {
  return guarded([&]() -> LONG {
    HandleTable& table = HandleTable::instance();
    const auto handle = table.handle(hCard);
    if (!handle) return SCARD_E_INVALID_HANDLE;
    if (pdwActiveProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
    // Eject is refused as an initialization, even though validDisposition allows it.
    if (!validShare(dwShareMode) || dwInitialization == SCARD_EJECT_CARD || !validDisposition(dwInitialization))
      return SCARD_E_INVALID_VALUE;
    if ((dwPreferredProtocols & SCARD_PROTOCOL_T1) == 0) return SCARD_E_PROTO_MISMATCH;
    // A missing token marks the handle removed and leaves its share mode as it was.
    if (!handle->context->folder.present(handle->reader)) {
      handle->removed = true;
      return SCARD_E_READER_UNAVAILABLE;
    }
    // If the share change fails, the removed mark and the insertion number stay as they were.
    if (!table.changeShare(hCard, dwShareMode)) return SCARD_E_SHARING_VIOLATION;
    handle->removed = false;  // a token put back in the reader
    // The new insertion number is noted before dispose, so a token put back is accepted from here
    // on.
    handle->insertion = handle->context->folder.insertion(handle->reader);
    // Leave skips the reset; reset, unpower and eject clear the token's volatile state.
    if (const LONG result = dispose(*handle, hCard, dwInitialization); result != SCARD_S_SUCCESS) return result;
    handle->protocol = SCARD_PROTOCOL_T1;
    *pdwActiveProtocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  });
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  return guarded([&]() -> LONG {
    HandleTable& table = HandleTable::instance();
    if (!table.handle(hCard)) return SCARD_E_INVALID_HANDLE;
    // The disposition is checked before removal, so a bad value leaves the handle connected.
    if (!validDisposition(dwDisposition)) return SCARD_E_INVALID_VALUE;
    const auto handle = table.removeHandle(hCard);
    if (!handle) return SCARD_E_INVALID_HANDLE;  // disconnected meanwhile by another thread
    // This refreshes the removed mark, so dispose skips the reset for a token that has gone or
    // been swapped.
    tokenGone(*handle);
    const LONG result = dispose(*handle, hCard, dwDisposition);
    // Transactions end after dispose, which takes the lock with the same owner and therefore nests
    // while a transaction is still held.
    endAllTransactions(*handle, hCard);
    // A token that went away leaves nothing to dispose of.
    return result == SCARD_W_REMOVED_CARD ? SCARD_S_SUCCESS : result;
  });
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  return guarded([&]() -> LONG {
    const auto handle = HandleTable::instance().handle(hCard);
    if (!handle) return SCARD_E_INVALID_HANDLE;
    if (tokenGone(*handle)) return SCARD_W_REMOVED_CARD;
    FolderLock& lock = *handle->context->lock;
    if (!lock.acquire(static_cast<FolderLock::Owner>(hCard))) return SCARD_F_COMM_ERROR;
    // The check is repeated after the lock is taken, because the token may have been pulled while
    // this call waited; in that case the lock just taken is given back.
    if (tokenGone(*handle)) {
      lock.release(static_cast<FolderLock::Owner>(hCard));
      return SCARD_W_REMOVED_CARD;
    }
    // The count is kept per handle, so each begin needs its own end, and disconnect or release can
    // give back all that remain.
    ++handle->transactions;
    return SCARD_S_SUCCESS;
  });
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  return guarded([&]() -> LONG {
    const auto handle = HandleTable::instance().handle(hCard);
    if (!handle) return SCARD_E_INVALID_HANDLE;
    if (!validDisposition(dwDisposition)) return SCARD_E_INVALID_VALUE;
    int held = handle->transactions.load();
    // The loop only decrements a positive count, so concurrent ends on one handle never take it
    // below zero; with none held, the call fails without touching the lock.
    do {
      if (held == 0) return SCARD_E_NOT_TRANSACTED;
    } while (!handle->transactions.compare_exchange_weak(held, held - 1));
    // The disposition runs while the transaction's lock is still held, and the lock is released
    // even when the token has gone.
    const LONG result = tokenGone(*handle) ? SCARD_W_REMOVED_CARD : dispose(*handle, hCard, dwDisposition);
    handle->context->lock->release(static_cast<FolderLock::Owner>(hCard));
    return result;
  });
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR mszReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  return guarded([&]() -> LONG {
    const auto handle = HandleTable::instance().handle(hCard);
    if (!handle) return SCARD_E_INVALID_HANDLE;
    if (tokenGone(*handle)) return SCARD_W_REMOVED_CARD;
    // The name span includes its NUL, so reader "r1" gives length 3.
    const std::span<const char> name(handle->reader.c_str(), handle->reader.size() + 1);
    const std::span<const BYTE> atr = tokensim::Card::atr();
    // Check both buffers before filling either, so that nothing is
    // allocated for a call that fails.
    const bool nameFits = pcchReaderLen == nullptr || fits(mszReaderName, pcchReaderLen, name.size());
    const bool atrFits = pcbAtrLen == nullptr || fits(pbAtr, pcbAtrLen, atr.size());
    if (!nameFits || !atrFits) {
      if (pcchReaderLen != nullptr) *pcchReaderLen = static_cast<DWORD>(name.size());
      if (pcbAtrLen != nullptr) *pcbAtrLen = static_cast<DWORD>(atr.size());
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (pcchReaderLen != nullptr) {
      if (const LONG result = deliver(name, mszReaderName, pcchReaderLen); result != SCARD_S_SUCCESS)
        return result;
    }
    if (pcbAtrLen != nullptr) {
      if (const LONG result = deliver(atr, pbAtr, pcbAtrLen); result != SCARD_S_SUCCESS) {
        if (pcchReaderLen != nullptr && mszReaderName != nullptr && *pcchReaderLen == SCARD_AUTOALLOCATE)
          std::free(*reinterpret_cast<char**>(mszReaderName));
        return result;
      }
    }
    // Once the token check has passed, the state always reads as present, powered and in specific
    // mode.
    if (pdwState != nullptr) *pdwState = SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC;
    if (pdwProtocol != nullptr) *pdwProtocol = handle->protocol;
    return SCARD_S_SUCCESS;
  });
}

LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) {
  return guarded([&]() -> LONG {
    const auto context = HandleTable::instance().context(hContext);
    if (!context) return SCARD_E_INVALID_HANDLE;
    // Zero readers returns at once without waiting, even with a null array.
    if (cReaders == 0) return SCARD_S_SUCCESS;
    if (rgReaderStates == nullptr) return SCARD_E_INVALID_PARAMETER;
    return waitForStatusChange(*context, dwTimeout, std::span(rgReaderStates, cReaders));
  });
}

LONG SCardCancel(SCARDCONTEXT hContext) {
  return guarded([&]() -> LONG {
    const auto context = HandleTable::instance().context(hContext);
    if (!context) return SCARD_E_INVALID_HANDLE;
    {
      std::lock_guard guard(context->mutex);
      // The count is incremented under the context mutex before the notify, so a waiter that reads
      // it under that mutex cannot miss it.
      ++context->cancels;
    }
    context->wake.notify_all();
    return SCARD_S_SUCCESS;
  });
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
  return guarded([&]() -> LONG {
    const auto handle = HandleTable::instance().handle(hCard);
    if (!handle) return SCARD_E_INVALID_HANDLE;
    // An empty command is rejected, and SCARD_AUTOALLOCATE is not offered for the answer.
    if (pioSendPci == nullptr || pbSendBuffer == nullptr || cbSendLength == 0 || pbRecvBuffer == nullptr ||
        pcbRecvLength == nullptr || *pcbRecvLength == SCARD_AUTOALLOCATE)
      return SCARD_E_INVALID_PARAMETER;
    // The send PCI must name the handle's protocol, which is T1 after connect or reconnect.
    if (pioSendPci->dwProtocol != handle->protocol) return SCARD_E_PROTO_MISMATCH;
    if (tokenGone(*handle)) return SCARD_W_REMOVED_CARD;

    const Context& context = *handle->context;
    Exchange exchange;
    {
      // Within a transaction of this handle this only nests; otherwise it
      // holds the folder for this one exchange.
      FolderLock::Guard lock(*context.lock, static_cast<FolderLock::Owner>(hCard));
      if (!lock.held()) return SCARD_F_COMM_ERROR;
      exchange = exchangeApdu(context.folder, handle->reader, std::span(pbSendBuffer, cbSendLength));
    }
    if (exchange.result != SCARD_S_SUCCESS) {
      // A failed exchange may mean the token has gone; tokenGone records that for later calls on
      // the handle.
      tokenGone(*handle);
      return exchange.result;
    }
    // Like a reader, the card has already acted on the command.
    if (exchange.answer.size() > *pcbRecvLength) {
      *pcbRecvLength = static_cast<DWORD>(exchange.answer.size());
      // The answer is lost, so a retry with a larger buffer sends the command again; for example,
      // a 258-byte answer into 256 bytes reports 258.
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(exchange.answer.begin(), exchange.answer.end(), pbRecvBuffer);
    *pcbRecvLength = static_cast<DWORD>(exchange.answer.size());
    // The receive PCI, when the caller asks for it, is always T1.
    if (pioRecvPci != nullptr) *pioRecvPci = g_rgSCardT1Pci;
    return SCARD_S_SUCCESS;
  });
}

LONG SCardControl(SCARDHANDLE hCard, DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD) {
  return guarded([&]() -> LONG {
    // These calls are unsupported, but a bad handle is still reported as such.
    return HandleTable::instance().handle(hCard) ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_E_INVALID_HANDLE;
  });
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD, LPBYTE, LPDWORD) {
  return guarded([&]() -> LONG {
    return HandleTable::instance().handle(hCard) ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_E_INVALID_HANDLE;
  });
}

LONG SCardSetAttrib(SCARDHANDLE hCard, DWORD, LPCBYTE, DWORD) {
  return guarded([&]() -> LONG {
    return HandleTable::instance().handle(hCard) ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_E_INVALID_HANDLE;
  });
}

// Maps a PC/SC code to its text via errorText.
const char* pcsc_stringify_error(const LONG pcscError) { return errorText(pcscError); }

}  // extern "C"
