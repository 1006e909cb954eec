#include "kiv_globals.h"

// Atomics: any thread of the process reads and writes them without a lock.
constinit std::atomic<velk_mutex*> g_hLockDevMutex{nullptr};
constinit std::atomic<std::int32_t> g_bWaitForDevEvent{0};
