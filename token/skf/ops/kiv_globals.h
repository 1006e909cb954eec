// The library's process-wide state besides the handle registry.
#pragma once

#include "velk/platform.h"

#include <atomic>
#include <cstdint>

// The handle of "Global\KIVLOCKDEVMUTEX" while a device lock is held.
extern std::atomic<velk_mutex*> g_hLockDevMutex;
// Set while a device-event wait runs; cleared to cancel every wait.
extern std::atomic<std::int32_t> g_bWaitForDevEvent;
