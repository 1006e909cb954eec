// Owners for the PC/SC resources of the transport.
#pragma once

#include <winscard.h>

namespace pemberx {

// Establishes a context with scope USER, then SYSTEM, then TERMINAL; the
// result of the last try. With `traceScopes` every failed scope is logged.
LONG EstablishContext(SCARDCONTEXT& context, bool traceScopes);

// Releases a context unless it was handed on.
class ContextOwner {
 public:
  ContextOwner() = default;
  ContextOwner(const ContextOwner&) = delete;
  ContextOwner& operator=(const ContextOwner&) = delete;
  ~ContextOwner() {
    if (established_) SCardReleaseContext(context_);
  }
  LONG Establish(bool traceScopes) {
    LONG rv = EstablishContext(context_, traceScopes);
    established_ = (rv == SCARD_S_SUCCESS);
    return rv;
  }
  SCARDCONTEXT get() const { return context_; }
  SCARDCONTEXT Release() {
    established_ = false;
    return context_;
  }

 private:
  SCARDCONTEXT context_ = 0;
  bool established_ = false;
};

// One PC/SC transaction, ended leaving the card in place. The begin result
// is not looked at: a card that refuses the transaction still gets the
// command, and the exchange reports what happened.
class Transaction {
 public:
  explicit Transaction(SCARDHANDLE card) : card_(card) { (void)SCardBeginTransaction(card_); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { (void)SCardEndTransaction(card_, SCARD_LEAVE_CARD); }

 private:
  SCARDHANDLE card_;
};

}  // namespace pemberx
