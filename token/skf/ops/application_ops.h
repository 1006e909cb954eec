// The application operations behind the application exports. Every
// pointer argument but the list buffer of an enumeration must be given
// (SAR_INVALIDPARAMERR otherwise, before any command); names are 1 to 32
// bytes (SAR_INDATALENERR otherwise).
#pragma once

#include "handles.h"

#include <cstdint>

// Creates the application with its two initial PINs (1 to 16 bytes each,
// sent in the clear in the 80-byte application record, which is wiped
// after use) and opens it by name, so that the handle in *phApplication
// carries the card's AppID like one from Kiv_OpenApplication.
std::uint32_t Kiv_CreateApplication(KivDevice& device, const char* szAppName,
                                    const char* szAdminPin, std::uint32_t dwAdminPinRetryCount,
                                    const char* szUserPin, std::uint32_t dwUserPinRetryCount,
                                    std::uint32_t dwCreateFileRights,
                                    KivApplication** phApplication);
// Deletes the application on the card (which asks for device
// authentication first).
std::uint32_t Kiv_DeleteApplication(KivDevice& device, const char* szAppName);
// A new application record for the named application.
std::uint32_t Kiv_OpenApplication(KivDevice& device, const char* szAppName,
                                  KivApplication** phApplication);
// The application names as a multi-string into szAppName (NULL: length
// only) and its length, both NULs of its end counted, into *pulSize.
std::uint32_t Kiv_EnumApplication(KivDevice& device, char* szAppName, std::uint32_t* pulSize);
