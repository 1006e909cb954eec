/* Linux stand-ins for the Windows platform services the suite relies on.
 * One shared library, libvelkplatform.so, so that process-wide state (the
 * thread's last error, the registry connection) exists once per process.
 * Results follow the Win32 conventions the callers were written against. */
#ifndef VELK_PLATFORM_H
#define VELK_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#if defined(VELK_PLATFORM_BUILD)
#define VELK_API __attribute__((visibility("default")))
#else
#define VELK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Win32 error codes used across the suite. */
enum {
  VELK_ERROR_SUCCESS = 0,
  VELK_ERROR_FILE_NOT_FOUND = 2,
  VELK_ERROR_PATH_NOT_FOUND = 3,
  VELK_ERROR_ACCESS_DENIED = 5,
  VELK_ERROR_INVALID_HANDLE = 6,
  VELK_ERROR_NOT_ENOUGH_MEMORY = 8,
  VELK_ERROR_INVALID_PARAMETER = 87,
  VELK_ERROR_INSUFFICIENT_BUFFER = 122,
  VELK_ERROR_MOD_NOT_FOUND = 126,
  VELK_ERROR_PROC_NOT_FOUND = 127,
  VELK_ERROR_ALREADY_EXISTS = 183,
  VELK_ERROR_NOT_OWNER = 288
};

/* Wait results, as WaitForSingleObject gives them. */
enum {
  VELK_WAIT_OBJECT_0 = 0x00000000u,
  VELK_WAIT_ABANDONED = 0x00000080u,
  VELK_WAIT_TIMEOUT = 0x00000102u,
  VELK_WAIT_FAILED = 0xFFFFFFFFu
};
#define VELK_INFINITE 0xFFFFFFFFu

/* ---- thread-local last error ------------------------------------------- */
VELK_API uint32_t velk_get_last_error(void);
VELK_API void velk_set_last_error(uint32_t code);

/* ---- system root and Windows paths ------------------------------------- */
/* The system root when VELK_ROOT is unset or empty. */
#define VELK_DEFAULT_ROOT "/var/lib/velk"
/* The system root: $VELK_ROOT (when set and not empty), else VELK_DEFAULT_ROOT.
 * Read from the environment on each call; the text stays valid until the
 * environment changes. */
VELK_API const char* velk_root(void);
/* Maps a fixed Windows path ("C:\\kivlog\\kivskflog.log") into the root
 * ("$VELK_ROOT/c/kivlog/kivskflog.log"), normalised: either separator, runs
 * of them taken as one, "." components left out. A path in the calling
 * account's profile ("C:\\Users\\<velk_user_name>\\...", the folder names in any
 * case) maps into the account's own profile folder instead: "velk/profile"
 * in its data folder (see velk_user_data_folder), or "c/Users/<name>" in a
 * system root of the account's own where "c/Users" is not the machine's
 * folder (sticky, as velk-setup makes it). The profile folder is made (0700) when missing, and a
 * profile that earlier versions left in the machine's "c/Users/<name>" moves
 * into it then, as far as it is the account's own. Writes the
 * NUL-terminated result into out when it fits and returns its length
 * without the NUL; returns the needed length (>= cap) when it does not fit,
 * and 0 with the last error VELK_ERROR_INVALID_PARAMETER for a path that is
 * not a drive path ("X:\\..." or "X:/...") or that has a ".." component, so
 * that a mapped path never leaves the root; 0 with VELK_ERROR_ACCESS_DENIED
 * for any other path in "C:\\Users" (another account's profile is not the
 * caller's to use) or a profile folder that is not the account's own, and
 * VELK_ERROR_PATH_NOT_FOUND when the account has no data folder. */
VELK_API size_t velk_map_path(const char* windows_path, char* out, size_t cap);
/* The calling account's name as its profile "C:\\Users\\<name>" has it: the
 * name of its account entry, "uid<number>" without one. Writes it with its
 * NUL into out when it fits and returns its length; the needed length
 * (>= cap) when it does not fit. */
VELK_API size_t velk_user_name(char* out, size_t cap);
/* The calling user's own folder "velk/<name>" in the user's data folder
 * ($XDG_DATA_HOME, else $HOME/.local/share, each only when it is an absolute
 * path to a folder of the user's that nobody else may write; the account's
 * home only when HOME is unset), as the user's registry hive has
 * "velk/registry". "velk" must be the user's and writable by nobody else,
 * "velk/<name>" the user's and closed to everybody else, neither a link.
 * With create, missing folders are made (0700); without, a missing folder is
 * a failure. name is one plain folder name. Writes the NUL-terminated path
 * into out when it fits and returns its length; the needed length (>= cap)
 * when it does not fit; 0 on failure, with last error
 * VELK_ERROR_PATH_NOT_FOUND (no data folder, or a folder missing),
 * VELK_ERROR_ACCESS_DENIED (a folder is not the user's or is open to others)
 * or VELK_ERROR_INVALID_PARAMETER. */
VELK_API size_t velk_user_data_folder(const char* name, int create, char* out, size_t cap);

/* ---- state every account shares --------------------------------------- */
/* Named mutexes, login holds and change stamps are locks and file times of
 * the files in the system root's folder "locks" (0755): "mutexes" (0666),
 * "logins" (0644), "held" and "changes" (0666). Root (at set-up) or the
 * owner of the root makes them; a folder or file that neither made, or a
 * folder that others may write, is refused, so no other account can make,
 * replace or remove them. The kernel keeps the locks and drops each with its
 * holder, however it ends; the files' bytes are only hints that another
 * account may write, and nothing in them can stall or steer a program.
 * Nothing is kept in shared memory. */
/* Makes the lock folder and the files that are missing: 0, or an errno
 * (EPERM for anyone but root and the root's owner). The first use by root
 * or the root's owner makes them too. */
VELK_API int velk_lock_files_make(void);

/* ---- named mutexes ----------------------------------------------------- */
/* A system-wide named mutex, recursive: an open-file-description lock on a
 * byte of the root's mutex file chosen by the name's 64-bit hash (two names
 * of one hash are one mutex). Names are scoped by the system root, so tests
 * with their own VELK_ROOT never meet. A mutex exists while some process
 * has a handle of it open. Fails (VELK_ERROR_ACCESS_DENIED, or
 * VELK_ERROR_FILE_NOT_FOUND where the root does not exist) when the lock
 * files cannot be had. */
typedef struct velk_mutex velk_mutex;
/* Opens an existing mutex; NULL with last error VELK_ERROR_FILE_NOT_FOUND
 * when none of that name exists. */
VELK_API velk_mutex* velk_mutex_open(const char* name);
/* Opens or creates (not owned); last error VELK_ERROR_ALREADY_EXISTS when it
 * existed. NULL on failure. */
VELK_API velk_mutex* velk_mutex_create(const char* name);
/* VELK_WAIT_OBJECT_0, VELK_WAIT_ABANDONED (the owner died holding it, as far
 * as its hint in the file tells, or a thread of this process ended holding
 * it; the caller now owns it), VELK_WAIT_TIMEOUT or VELK_WAIT_FAILED. Waits
 * at most timeout_ms (VELK_INFINITE: as long as it takes). */
VELK_API uint32_t velk_mutex_wait(velk_mutex* m, uint32_t timeout_ms);
/* 1 on success; 0 with last error VELK_ERROR_NOT_OWNER when the calling
 * thread does not own it. */
VELK_API int velk_mutex_release(velk_mutex* m);
/* Closes this handle; the mutex lives on for other handles. NULL allowed. */
VELK_API void velk_mutex_close(velk_mutex* m);

/* ---- shared change stamps --------------------------------------------- */
/* A system-wide change stamp, scoped by the system root: compare two reads;
 * a read differs from an earlier one when an add came between them. The
 * value is no count: it is the change time of the root's "changes" file,
 * which every account may move to now, and every name shares it (an add
 * under any name is a change for all). A stamp too recent to tell from a
 * change in the same clock tick, or one that cannot be read (bad name, no
 * lock files), reads differently at every read, so a caller that compares
 * reads may refresh once more than needed, never once less. */
VELK_API uint64_t velk_shared_counter_read(const char* name);
/* Moves the stamp on; does nothing when it cannot. */
VELK_API void velk_shared_counter_add(const char* name);

/* ---- login holds on a token -------------------------------------------- */
/* A card keeps one security state (its verified PINs) for every program that
 * talks to it. These holds record, host-wide, which programs hold a login to
 * a token, so that a program ending its own login clears the card's state
 * only when no other program still holds one.
 *
 * token_id: the token's serial number as its device information gives it
 * (DEVINFO.SerialNumber up to its first NUL), 1 to 100 bytes; every program
 * must name a token the same way. Holds are scoped by the system root like
 * the named mutexes. A hold is a shared lock on the token's range of the
 * root's login file and belongs to the process that took it: it ends with
 * velk_login_release() or with the process, however that ends. The card
 * does not forget a PIN with its holder, though, and cannot be asked whether
 * it holds one: so a hold also moves the root's hold stamp, and a token with
 * no hold left whose last clear was not recorded after the latest hold
 * counts as abandoned until the card is cleared with no hold left; a program
 * that opens the token clears a login whose last holder ended without ending
 * it (killed, crashed). Another account can only add holds (the card then
 * keeps its login) or move the stamp (one clear more of a card nobody
 * holds). Nothing here sends a card command; the caller sends them, under
 * the token's login lock:
 *
 *   login:    g = velk_login_lock(id, ms);
 *             verify the PIN on the card; on success h = velk_login_hold(id);
 *             velk_login_unlock(g);
 *   logout:   g = velk_login_lock(id, ms);
 *             velk_login_release(h);
 *             if (velk_login_count(id) <= 0) {
 *               clear the card's security state; velk_login_cleared(id);
 *             }
 *             velk_login_unlock(g);
 *   open:     g = velk_login_lock(id, 0); when that fails, nothing;
 *             if (velk_login_abandoned(id) == 1) {
 *               clear the card's security state; velk_login_cleared(id);
 *             }
 *             velk_login_unlock(g);
 *   one operation without a kept login (verify, work, end):
 *             under the lock, clear at the end unless
 *             velk_login_count_others(id) > 0.
 *
 * The lock orders one program's clear against another's PIN verification.
 * Take it before the card commands it covers (never inside one), hold it
 * briefly, and go on without it when it cannot be had in time. */
typedef struct velk_login velk_login;
typedef struct velk_login_guard velk_login_guard;
/* Takes a hold on the token for this process; NULL when the token id is not
 * valid or the record cannot be reached (then last error is set). */
VELK_API velk_login* velk_login_hold(const char* token_id);
/* Ends a hold taken by velk_login_hold; NULL allowed. */
VELK_API void velk_login_release(velk_login* login);
/* The number of holds on the token, of every process (this one included);
 * -1 when it cannot be read. */
VELK_API int velk_login_count(const char* token_id);
/* The number of holds on the token that other processes took; -1 when it
 * cannot be read. */
VELK_API int velk_login_count_others(const char* token_id);
/* 1 when a hold may have been taken on the token since its card was last
 * cleared (velk_login_cleared) and no hold is left: the card may still hold
 * the PIN of a program that ended without ending its login. 0 otherwise (no
 * hold was ever taken under the root, or a hold is left); -1 when it cannot
 * be read. */
VELK_API int velk_login_abandoned(const char* token_id);
/* The caller just cleared the card's security state: recorded, unless a
 * hold is left, the last hold is too recent to tell from one still to come,
 * or the caller is neither root nor the root's owner (whose programs then
 * clear again at the next open). */
VELK_API void velk_login_cleared(const char* token_id);
/* The token's login lock, host-wide: waits at most timeout_ms (VELK_INFINITE
 * allowed). NULL on time-out (last error VELK_WAIT_TIMEOUT) or failure. A lock
 * whose holder died is taken over. The thread that took it may take it again;
 * each take needs its own unlock. */
VELK_API velk_login_guard* velk_login_lock(const char* token_id, uint32_t timeout_ms);
/* Releases the lock on the thread that took it; NULL allowed. */
VELK_API void velk_login_unlock(velk_login_guard* guard);

/* ---- events ------------------------------------------------------------ */
typedef struct velk_event velk_event;
VELK_API velk_event* velk_event_create(int manual_reset, int initial_state);
VELK_API int velk_event_set(velk_event* e);
VELK_API int velk_event_reset(velk_event* e);
/* VELK_WAIT_OBJECT_0 or VELK_WAIT_TIMEOUT (VELK_WAIT_FAILED for NULL). */
VELK_API uint32_t velk_event_wait(velk_event* e, uint32_t timeout_ms);
VELK_API void velk_event_close(velk_event* e);

/* ---- dynamic libraries ------------------------------------------------- */
/* NULL with last error VELK_ERROR_MOD_NOT_FOUND for a missing library. */
VELK_API void* velk_library_load(const char* path);
/* NULL with last error VELK_ERROR_PROC_NOT_FOUND for a missing symbol. */
VELK_API void* velk_library_symbol(void* library, const char* name);
VELK_API int velk_library_free(void* library);

#ifdef __cplusplus
}
#endif
#endif
