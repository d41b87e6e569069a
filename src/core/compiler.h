// What the core asks of the compiler, in one place: GCC and Clang spell it
// the same way (mingw-w64's GCC too), and a compiler that spells it
// differently changes this file alone.
#pragma once

#include <stdint.h>

// Branch weights: the common path of ATM is laid out straight.
#define TERV_LIKELY(x) __builtin_expect(!!(x), 1)
#define TERV_UNLIKELY(x) __builtin_expect(!!(x), 0)

// Kept out of line and away from the hot code (the first call, contention).
#define TERV_COLD __attribute__((noinline, cold))
#define TERV_NOINLINE __attribute__((noinline))
// The start of a cache line: a short hot function then lies in as few lines
// (and lines of the processor's cache of decoded instructions) as it can,
// whatever code the linker happens to put before it.
#define TERV_LINE_ALIGNED __attribute__((aligned(64)))
#define TERV_ALWAYS_INLINE inline __attribute__((always_inline))

// printf-style checking of a function's format argument.
#define TERV_PRINTF(format_arg, first_arg) __attribute__((format(printf, format_arg, first_arg)))

// Unrolls the loop that follows n times (byte-wise loads of the caller's record).
#define TERV_PRAGMA(text) _Pragma(#text)
#define TERV_UNROLL(n) TERV_PRAGMA(GCC unroll n)

// Per-thread variables that a signal handler on the same thread reads. On
// ELF the initial-exec model makes each access one load relative to the
// thread register, and never allocates (an allocation in a handler could
// deadlock). Elsewhere (mingw's emulated TLS costs a call per access) the
// platform layer that needs such notes decides.
#if defined(__ELF__)
#define TERV_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local
#else
#define TERV_THREAD_LOCAL thread_local
#endif

// Whether a signal handler may call ATM on a thread in the middle of that
// thread's own call, as POSIX signals allow. Where it may, each thread keeps
// a note of the update it is inside, a thread-local word read on every
// update (entry_protocol.cpp); the platform layer's build sets 0 where no
// handler can interrupt a thread, and leaves out the note and its cost.
#ifndef TERV_INTERRUPTING_HANDLERS
#define TERV_INTERRUPTING_HANDLERS 1
#endif

// The table's words are read as little-endian bytes.
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the table's words assume a little-endian machine"
#endif

namespace terv {

// p, hidden from the optimizer: the value is the same, but the compiler can
// no longer tell how it was computed (no instruction is emitted).
template <typename T>
inline T* opaque(T* p) {
    __asm__("" : "+r"(p));
    return p;
}

// x, made in a register here: the compiler can neither move the
// instructions that compute it past this point nor tell what it holds.
inline void in_register(uint64_t& x) { __asm__("" : "+r"(x)); }

}  // namespace terv
