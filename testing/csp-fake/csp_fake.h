/* A stand-in CSP engine for tests of the shell and the dispatcher: the 25
 * KivCP... entry points from one table. Each call is recorded (its name and
 * its arguments as words) and answered as the test set it. Tests reach the
 * control functions by loading the library from the same path the shell
 * loads, so both see one instance. */
#ifndef CSP_FAKE_H
#define CSP_FAKE_H

#include <stddef.h>
#include <stdint.h>

#include "capi/provider.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CSP_FAKE_MAX_ARGS 8

typedef struct CspFakeCall {
  char name[32]; /* entry without prefix: "GenKey" */
  size_t argc;
  uintptr_t args[CSP_FAKE_MAX_ARGS]; /* pointers as addresses, numbers as values */
} CspFakeCall;

/* Forgets calls and answers; every entry then answers TRUE and hands out
 * fresh handles 0x1000, 0x1001, ... */
typedef void (*CspFake_Reset_t)(void);
/* A handle answer meaning: a fresh handle for each call. */
#define CSP_FAKE_FRESH UINTPTR_MAX
/* How `name` answers from now on: its result, the last error it sets
 * (when not 0) and the handle it writes to its out-handle argument
 * (CSP_FAKE_FRESH: fresh handles as after a reset). */
typedef void (*CspFake_Answer_t)(const char* name, BOOL result, DWORD lastError,
                                 uintptr_t handle);
/* After a TRUE answer, `name` also writes these bytes through its output
 * buffer and length arguments, by the two-call convention (the length is
 * the buffer's capacity; too small: ERROR_MORE_DATA and FALSE). Set after
 * CspFake_Answer, which forgets them. */
typedef void (*CspFake_AnswerData_t)(const char* name, const BYTE* data, size_t length);
typedef size_t (*CspFake_CallCount_t)(void);
/* 0 when there is no such call. */
typedef int (*CspFake_GetCall_t)(size_t index, CspFakeCall* call);
/* While held, calls of `name` wait inside the entry point. */
typedef void (*CspFake_Hold_t)(const char* name, int hold);
/* How many calls of `name` are waiting in a hold. */
typedef size_t (*CspFake_Waiting_t)(const char* name);

#ifdef __cplusplus
}
#endif
#endif
