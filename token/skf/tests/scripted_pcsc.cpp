/*
 * Stands in for the PC/SC calls during tests. Transactions always succeed and do nothing, and each
 * transmit records its command in g_script.sent before handing back the next queued answer.
 */
#include "scripted_pcsc.h"

#include <winscard.h>

#include <algorithm>

Script g_script;

extern "C" {
LONG SCardBeginTransaction(SCARDHANDLE) { return SCARD_S_SUCCESS; }
LONG SCardEndTransaction(SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; }
LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE command, DWORD commandLength,
                   SCARD_IO_REQUEST*, LPBYTE answer, LPDWORD answerLength) {
  g_script.sent.emplace_back(command, command + commandLength);
  // An empty queue makes the transmit fail, which plays the part of a card or reader error.
  if (g_script.answers.empty()) return SCARD_E_NOT_TRANSACTED;
  std::vector<std::uint8_t> next = std::move(g_script.answers.front());
  g_script.answers.pop_front();
  // An answer larger than the offered room fails the transmit rather than being cut short.
  if (next.size() > *answerLength) return SCARD_E_INSUFFICIENT_BUFFER;
  std::copy(next.begin(), next.end(), answer);
  *answerLength = static_cast<DWORD>(next.size());
  return SCARD_S_SUCCESS;
}
}
