/*
 * TERV: the account store behind an automated teller machine.
 *
 * The library holds a fixed table of customers and offers one entry, ATM:
 *   ATM(ATM_QUERY,  &rec)  find the customer whose PIN is in rec.pin_number
 *                          and copy the stored 64-byte record over rec;
 *   ATM(ATM_UPDATE, &rec)  store rec.checking_balance and rec.savings_balance
 *                          for that customer and copy the stored record back.
 * Nothing is ever reported: a PIN that matches no customer, or a record the
 * library refuses, leaves rec exactly as it was. Every field is text ending in
 * a NUL byte inside its fixed-width array; the library compares and copies the
 * texts and never parses them.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef TERV_H
#define TERV_H

#include <stddef.h>
#include <stdint.h>

/* Calling convention: arguments on the stack right to left, caller cleans. */
#if defined(__i386__) && (defined(__GNUC__) || defined(__clang__))
#define TERV_CALL __attribute__((cdecl))
#elif defined(_M_IX86) || (defined(_WIN32) && defined(__i386__))
#define TERV_CALL __cdecl
#else
#define TERV_CALL
#endif

#if defined(_WIN32)
#if defined(TERV_BUILDING)
#define TERV_API __declspec(dllexport)
#else
#define TERV_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define TERV_API __attribute__((visibility("default")))
#else
#define TERV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One customer: 64 bytes of 8-bit text fields, back to back, no padding. */
typedef struct ATM_CUSTOMER {
    uint8_t first_name[20];       /* offset  0 */
    uint8_t last_name[20];        /* offset 20 */
    uint8_t pin_number[6];        /* offset 40: the key a customer is found by */
    uint8_t checking_balance[9];  /* offset 46: at most 8 characters + NUL */
    uint8_t savings_balance[9];   /* offset 55: at most 8 characters + NUL */
} ATM_CUSTOMER;

typedef ATM_CUSTOMER *P_ATM_CUSTOMER;

/* Action codes for ATM's first argument; every other value does nothing. */
#define ATM_QUERY 1u
#define ATM_UPDATE 2u

/*
 * pcustomer must address a writable 64-byte record for ATM_QUERY and
 * ATM_UPDATE; for any other action code it is not used at all.
 */
TERV_API void TERV_CALL ATM(uint32_t atm_Action, P_ATM_CUSTOMER pcustomer);

#ifdef __cplusplus
}
#endif

/* The layout is the interface: fail the build of any client that disagrees. */
#if defined(__cplusplus)
#define TERV_LAYOUT_CHECK(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TERV_LAYOUT_CHECK(name, cond) _Static_assert(cond, #name)
#else
#define TERV_LAYOUT_CHECK(name, cond) typedef char terv_layout_##name[(cond) ? 1 : -1]
#endif

TERV_LAYOUT_CHECK(record_size, sizeof(ATM_CUSTOMER) == 64);
TERV_LAYOUT_CHECK(first_name_at_0, offsetof(ATM_CUSTOMER, first_name) == 0);
TERV_LAYOUT_CHECK(last_name_at_20, offsetof(ATM_CUSTOMER, last_name) == 20);
TERV_LAYOUT_CHECK(pin_number_at_40, offsetof(ATM_CUSTOMER, pin_number) == 40);
TERV_LAYOUT_CHECK(checking_balance_at_46, offsetof(ATM_CUSTOMER, checking_balance) == 46);
TERV_LAYOUT_CHECK(savings_balance_at_55, offsetof(ATM_CUSTOMER, savings_balance) == 55);

#undef TERV_LAYOUT_CHECK

#endif /* TERV_H */
