// The container and certificate operations behind their exports.
// Container names are 1 to 63 bytes (SAR_INDATALENERR otherwise); pointer
// arguments but the optional output buffers must be given
// (SAR_INVALIDPARAMERR otherwise). Nothing is sent for a refused argument.
#pragma once

#include "handles.h"

#include <cstdint>
#include <string_view>

// The answer of the container-information command.
inline constexpr std::size_t kContainerInfoSize = 11;
// The longest certificate the import command carries.
inline constexpr std::uint32_t kMaxImportCertLen = 4087;

// Creates the container, then opens it on the card; the record in
// *phContainer carries the identifier of the create answer.
std::uint32_t Kiv_CreateContainer(KivApplication& app, const char* szContainerName,
                                  KivContainer** phContainer);
std::uint32_t Kiv_OpenContainer(KivApplication& app, const char* szContainerName,
                                KivContainer** phContainer);
// Closes the container on the card (one it no longer knows closes too).
// The record is freed by the caller whatever this gives.
std::uint32_t Kiv_CloseContainer(KivContainer& container);
std::uint32_t Kiv_DeleteContainer(KivApplication& app, const char* szContainerName);
// The container names as a multi-string into szContainerName (NULL: length
// only) and its length into *pulSize.
std::uint32_t Kiv_EnumContainer(KivApplication& app, char* szContainerName,
                                std::uint32_t* pulSize);
// The type byte of the container information: 1 RSA, 2 SM2, else no key pair.
std::uint32_t Kiv_GetContainerType(KivContainer& container, std::uint32_t* pulContainerType);
// The container information as the card answers it (at most 11 bytes).
std::uint32_t Kiv_GetContainerInfo(KivContainer& container, std::uint8_t* pbInfo);

// bSignFlag: 1 the signing certificate, 0 the exchange certificate (its
// low byte is sent).
std::uint32_t Kiv_ImportCertificate(KivContainer& container, std::uint32_t bSignFlag,
                                    const std::uint8_t* pbCert, std::uint32_t ulCertLen);
// The certificate's length into *pulCertLen and, unless pbCert is NULL, its
// bytes into pbCert, whose capacity is the *pulCertLen given:
// SAR_BUFFER_TOO_SMALL (and the length) when it is smaller. An answer whose
// length field claims more than the bytes that came is SAR_CARD_STATUS_ERR
// and nothing is copied.
std::uint32_t Kiv_ExportCertificate(KivContainer& container, std::uint32_t bSignFlag,
                                    std::uint8_t* pbCert, std::uint32_t* pulCertLen);
