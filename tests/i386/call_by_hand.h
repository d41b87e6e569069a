/* A call of an entry made by hand in i386 assembly (call_by_hand.S), the way
 * a caller of the system convention makes it: push the second argument,
 * push the first, call, then the caller removes the 8 bytes. It records what
 * the stack pointer and the callee-saved registers hold afterwards. */
#ifndef TERV_CALL_BY_HAND_H
#define TERV_CALL_BY_HAND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HAND_CALL {
    /* Set by the test. */
    uint32_t skew;      /* bytes below 16-byte alignment at the call: 0, 4, 8 or 12 */
    uint32_t ebx, esi, edi;  /* loaded into these registers before the call */
    /* Written by the call. ebp holds esp_before across the call. */
    uint32_t esp_before;     /* esp just before the first push */
    uint32_t esp_after;      /* esp after the call and the caller's add of 8 */
    uint32_t ebp_after, ebx_after, esi_after, edi_after;
    uint32_t own_esp;        /* scratch: the frame to return to */
} HAND_CALL;

void call_by_hand(void *entry, uint32_t first, void *second, HAND_CALL *call);

#ifdef __cplusplus
}
#endif

#endif
