// The browser's protected-mode questions. Linux has no browser protected
// mode, so both answer as on a system without it: the process never runs in
// protected mode and there is no protected-mode writable folder.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_PROTECTED_MODE_H
#define TESSMOOR_FOUNDATION_SUPPORT_PROTECTED_MODE_H

#include <cstddef>
#include <cstdint>

namespace tessmoor {

inline constexpr uint32_t E_INVALIDARG_CODE = 0x80070057u;
inline constexpr uint32_t E_UNEXPECTED_CODE = 0x8000FFFFu;
inline constexpr size_t kMaxPathChars = 260;

// 0: protected mode is not available; 1: not protected; 2: protected.
int IEIsProtectedModeProcess();

// Writes the protected-mode writable folder into path (kMaxPathChars
// characters). Fails with the last error E_INVALIDARG for a null buffer and
// E_UNEXPECTED outside protected mode.
bool IEGetWriteableFolderPath(char16_t* path);

}  // namespace tessmoor

#endif
