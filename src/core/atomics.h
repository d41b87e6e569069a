// Atomics on plain fixed-width fields: the only place of the code that
// spells them, so that every access to the shared table (and to the
// caller's record where its bytes are loaded one by one) goes through here. The shared table is read by
// 32-bit and 64-bit processes alike, so it holds plain uint32_t and uint64_t
// words and is accessed only through these wrappers, never through
// std::atomic or pthread types whose layout may differ between builds.
//
// 64-bit words are single-copy atomic on i386 too, as long as they are
// 8-byte aligned: the compiler loads and stores them with one 8-byte access,
// and read-modify-writes them with cmpxchg8b.
//
// Wide words on i386. A build for processors without SSE (Debian's i386
// baseline) has only the x87 unit for an 8-byte access: the compiler loads
// a word with fild, stores it to the stack with fistp and reads it back in
// two halves, some 10 cycles a word. Where the processor has SSE2 an 8-byte
// movq does the same in a register. So on such a build a word's plain loads
// and stores take the movq path once the first call of the process has
// asked the processor (choose_wide_access, from the attach: nothing runs at
// load, and no relocation of the loader picks a function), and the x87 path
// until then or where it has no SSE2. Either path is single-copy atomic, so
// a thread that still sees the choice unmade is right, only slower. The
// movq path uses xmm0 and xmm1 without telling the compiler: code built
// without SSE never keeps anything in them, and every ABI of i386 lets a
// call clobber them. TERV_WIDE_ACCESS forces the choice for the tests: 1
// the x87 path always, 2 the SSE2 path always (the processor must have it).
// Read-modify-writes stay cmpxchg8b and are the same on both paths.
#pragma once

#include <stdint.h>

#if defined(__i386__) && !defined(__SSE__)
#define TERV_WIDE_CHOICE 1
#else
#define TERV_WIDE_CHOICE 0
#endif
#ifndef TERV_WIDE_ACCESS
#define TERV_WIDE_ACCESS 0
#endif

namespace terv {

#if TERV_WIDE_CHOICE
#if TERV_WIDE_ACCESS == 0
// 1 once the processor was found to have SSE2 (choose_wide_access); one
// word in each module that holds the core, filled with 0 by the loader.
inline constinit uint32_t sse2_words = 0;
inline bool sse2_chosen() { return __atomic_load_n(&sse2_words, __ATOMIC_RELAXED) != 0; }
#else
constexpr bool sse2_chosen() { return TERV_WIDE_ACCESS == 2; }
#endif

// Whether the processor has SSE2 (CPUID leaf 1, EDX bit 26; every i686 has
// CPUID).
inline bool cpu_has_sse2() {
    uint32_t a = 1, b, c = 0, d;
    __asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    (void)b;
    return (d >> 26 & 1) != 0;
}

// The movq path. volatile and the "memory" clobber keep the compiler from
// moving other accesses across (what acquire and release ask of it; the
// processor keeps plain loads and stores in order by itself).
#define TERV_SSE2_LOAD(p, lo, hi, ...)      \
    __asm__ __volatile__(                   \
        "movq %2, %%xmm0\n\t"               \
        "movd %%xmm0, %0\n\t"               \
        "psrlq $32, %%xmm0\n\t"             \
        "movd %%xmm0, %1"                   \
        : "=r"(lo), "=r"(hi)                \
        : "m"(*p)                           \
        : __VA_ARGS__)
inline uint64_t sse2_load(const uint64_t* p) {
    uint32_t lo, hi;
    TERV_SSE2_LOAD(p, lo, hi, "memory");
    return uint64_t{hi} << 32 | lo;
}
// Relaxed: only the word itself is read; accesses around may move.
inline uint64_t sse2_load_relaxed(const uint64_t* p) {
    uint32_t lo, hi;
    TERV_SSE2_LOAD(p, lo, hi);
    return uint64_t{hi} << 32 | lo;
}
#undef TERV_SSE2_LOAD

// A reader's copy of a pair of 3-word slots that a 64-bit version guards
// (the read of entry_read.h, with its orders: the version, then the slot
// that its lowest bit names, then the version again, the whole again while
// it changed), made in xmm registers from start to end: each word ANDed
// with its word of keep and stored to the 24 bytes at dst + 40, behind the
// 40 bytes at head, which are copied to dst first (16 bytes a move). On i386 the three words
// would not fit the general registers beside the version and would go
// through the stack. The caller's record dst is its own; the stores to it
// come after the loads that the version checks.
inline void sse2_read_slots(const uint64_t* version, const uint64_t (*slots)[3],
                            const uint64_t* keep, const uint8_t* head, uint8_t* dst) {
    uint32_t t;
    __asm__ __volatile__(
        "movdqu (%[h]), %%xmm5\n\t"
        "movdqu 16(%[h]), %%xmm6\n\t"
        "movq 32(%[h]), %%xmm7\n\t"
        "movdqu %%xmm5, (%[d])\n\t"
        "movdqu %%xmm6, 16(%[d])\n\t"
        "movq %%xmm7, 32(%[d])\n"
        "1:\n\t"
        "movq %[v], %%xmm0\n\t"
        "movd %%xmm0, %[t]\n\t"
        "testl $1, %[t]\n\t"
        "jnz 2f\n\t"
        "movq %[s00], %%xmm1\n\t"
        "movq %[s01], %%xmm2\n\t"
        "movq %[s02], %%xmm3\n\t"
        "jmp 3f\n"
        "2:\n\t"
        "movq %[s10], %%xmm1\n\t"
        "movq %[s11], %%xmm2\n\t"
        "movq %[s12], %%xmm3\n"
        "3:\n\t"
        "movq %[v], %%xmm4\n\t"
        "pcmpeqd %%xmm0, %%xmm4\n\t"
        "pmovmskb %%xmm4, %[t]\n\t"
        "cmpb $0xff, %b[t]\n\t"
        "jne 1b\n\t"
        "movq %[k0], %%xmm4\n\t"
        "pand %%xmm4, %%xmm1\n\t"
        "movq %[k1], %%xmm4\n\t"
        "pand %%xmm4, %%xmm2\n\t"
        "movq %[k2], %%xmm4\n\t"
        "pand %%xmm4, %%xmm3\n\t"
        "movq %%xmm1, 40(%[d])\n\t"
        "movq %%xmm2, 48(%[d])\n\t"
        "movq %%xmm3, 56(%[d])"
        : [t] "=&q"(t)
        : [d] "r"(dst), [h] "r"(head), [v] "m"(*version), [s00] "m"(slots[0][0]), [s01] "m"(slots[0][1]),
          [s02] "m"(slots[0][2]), [s10] "m"(slots[1][0]), [s11] "m"(slots[1][1]),
          [s12] "m"(slots[1][2]), [k0] "m"(keep[0]), [k1] "m"(keep[1]), [k2] "m"(keep[2])
        : "cc", "memory");
}
inline void sse2_store(uint64_t* p, uint64_t v) {
    __asm__ __volatile__(
        "movd %1, %%xmm0\n\t"
        "movd %2, %%xmm1\n\t"
        "punpckldq %%xmm1, %%xmm0\n\t"
        "movq %%xmm0, %0"
        : "=m"(*p)
        : "r"(uint32_t(v)), "r"(uint32_t(v >> 32))
        : "memory");
}
#endif

// The loads of 64-bit words by one path, for a loop that asks for the
// choice once rather than at every word.
struct PlainWords {
    static uint64_t acquire(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
    static uint64_t relaxed(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
};
#if TERV_WIDE_CHOICE
struct Sse2Words {
    static uint64_t acquire(const uint64_t* p) { return sse2_load(p); }
    static uint64_t relaxed(const uint64_t* p) { return sse2_load_relaxed(p); }
};
#endif

// Chooses the path of wide words on the first call of a process (see
// above); nothing to choose on other builds.
inline void choose_wide_access() {
#if TERV_WIDE_CHOICE && TERV_WIDE_ACCESS == 0
    if (__atomic_load_n(&sse2_words, __ATOMIC_RELAXED) == 0 && cpu_has_sse2())
        __atomic_store_n(&sse2_words, 1u, __ATOMIC_RELAXED);
#endif
}

// The value arguments take the word's type (not deduced from the argument),
// so that a literal such as 1 fits any word.
template <typename T>
struct word_of {
    using type = T;
};
template <typename T>
using word_t = typename word_of<T>::type;

#if TERV_WIDE_CHOICE
// A wide word takes the path chosen; narrower ones are plain everywhere.
#define TERV_WIDE_LOAD(p)                                               \
    if constexpr (sizeof(T) == 8) {                                     \
        if (sse2_chosen()) return T(sse2_load(reinterpret_cast<const uint64_t*>(p))); \
    }
#define TERV_WIDE_STORE(p, v)                                              \
    if constexpr (sizeof(T) == 8) {                                        \
        if (sse2_chosen()) return sse2_store(reinterpret_cast<uint64_t*>(p), uint64_t(v)); \
    }
#else
#define TERV_WIDE_LOAD(p)
#define TERV_WIDE_STORE(p, v)
#endif

template <typename T>
inline T load_relaxed(const T* p) {
#if TERV_WIDE_CHOICE
    if constexpr (sizeof(T) == 8) {
        if (sse2_chosen()) return T(sse2_load_relaxed(reinterpret_cast<const uint64_t*>(p)));
    }
#endif
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
inline T load_acquire(const T* p) {
    TERV_WIDE_LOAD(p)
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
// For the sleeper handshakes: ordered with the read-modify-writes around it
// (on x86 a plain load is; only stores need more to be sequentially
// consistent).
template <typename T>
inline T load_seq_cst(const T* p) {
    TERV_WIDE_LOAD(p)
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
template <typename T>
inline void store_relaxed(T* p, word_t<T> v) {
    TERV_WIDE_STORE(p, v)
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
template <typename T>
inline void store_release(T* p, word_t<T> v) {
    TERV_WIDE_STORE(p, v)
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
// Read-modify-writes are full barriers (sequentially consistent).
template <typename T>
inline T fetch_add(T* p, word_t<T> v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
template <typename T>
inline T exchange(T* p, word_t<T> v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
template <typename T>
inline T exchange_release(T* p, word_t<T> v) {
    return __atomic_exchange_n(p, v, __ATOMIC_RELEASE);
}
// On failure *expected receives the current value.
template <typename T>
inline bool compare_exchange(T* p, T* expected, word_t<T> desired) {
    return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_RELAXED);
}
// No standalone fences between threads: every ordering is carried by a load
// or store, which ThreadSanitizer follows (it does not follow fences).

// Orders this thread's accesses against a signal handler on the same thread
// only: a compiler barrier, no instruction.
inline void signal_fence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

inline void cpu_relax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace terv
