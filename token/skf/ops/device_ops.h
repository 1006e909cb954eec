// The device operations behind the device exports.
#pragma once

#include "handles.h"

#include <cstdint>

// The token readers as a multi-string into szNameList (when not NULL) and
// its size, every NUL counted, into *pulSize.
std::uint32_t Kiv_EnumDev(char* szNameList, std::uint32_t* pulSize);
// A new connection to the reader named szName, with its handle of the
// device mutex, handed out in *phDev.
std::uint32_t Kiv_ConnectDev(const char* szName, KivDevice** phDev);
// Closes the connection; the low 16 bits of a failed disconnect's error.
// The record itself is freed by the caller once the device mutex is left.
std::uint32_t Kiv_DisConnectDev(KivDevice& device);
// Sends the caller's command unchanged; the answer, status bytes at its
// end, goes into pbData (at most 16384 bytes) and its length without the
// status bytes into *pulDataLen whenever an answer arrived.
std::uint32_t Kiv_Transmit(KivDevice& device, const std::uint8_t* pbCommand,
                           std::uint32_t ulCommandLen, std::uint8_t* pbData,
                           std::uint32_t* pulDataLen);
