/* Ylvane (libylvane.so): the PIN and token-selection dialogs that the CSP
 * engine loads by path and binds by name. Texts crossing this interface are
 * GBK. Every function returns 0 or SAR_FAIL (0x0A000001); SAR_FAIL also
 * answers a dialog that could not be shown (no usable display). */
#ifndef YLVANE_YLVANE_H
#define YLVANE_YLVANE_H

#include <stdint.h>

#if defined(YLVANE_BUILD)
#define YLVANE_API __attribute__((visibility("default")))
#else
#define YLVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* At most this many labels are listed; further ones are ignored. */
#define YLVANE_MAX_LABELS 128
/* The PIN buffer must hold at least this many bytes (8 and a NUL). */
#define YLVANE_PIN_BUFFER_MIN 9

/* Lets the user choose one of count labels (GBK, NUL-terminated). On OK,
 * *index receives the chosen position (-1 for an empty list) and the result
 * is 0; otherwise SAR_FAIL with *index untouched. */
YLVANE_API uint32_t KivTokenSelectLabel(char** labels, int32_t count, int32_t* index);

/* Asks for the user PIN until it is 2 to 8 GBK bytes long or the user
 * cancels. On OK, pin receives the PIN with its NUL and *length its length
 * in bytes; on cancel SAR_FAIL with both untouched. */
YLVANE_API uint32_t KivTokenGetUserPin(uint8_t* pin, int32_t* length);

/* done == 0 shows the processing window (a shown one is kept); any other
 * value destroys it, if one is shown. */
YLVANE_API uint32_t KivTokenProcessing(int32_t done);

/* Shows the message for a PIN status word: locked (0x6983, 0x63C0), wrong
 * PIN with the tries left (0x63C1-0x63CF: Yes gives SAR_FAIL, meaning ask
 * again, No gives 0), else verification failed. */
YLVANE_API uint32_t KivTokenPrintStatus(int32_t status);

typedef uint32_t (*KivTokenSelectLabel_t)(char** labels, int32_t count, int32_t* index);
typedef uint32_t (*KivTokenGetUserPin_t)(uint8_t* pin, int32_t* length);
typedef uint32_t (*KivTokenProcessing_t)(int32_t done);
typedef uint32_t (*KivTokenPrintStatus_t)(int32_t status);

#ifdef __cplusplus
}
#endif
#endif
