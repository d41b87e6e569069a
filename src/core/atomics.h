// Atomics on plain fixed-width fields. The shared table is read by
// 32-bit and 64-bit processes alike, so it holds plain uint32_t and uint64_t
// words and is accessed only through these wrappers, never through
// std::atomic or pthread types whose layout may differ between builds.
#pragma once

#include <stdint.h>

namespace terv {

inline uint32_t load_relaxed(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline uint32_t load_acquire(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store_relaxed(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
// 64-bit words are single-copy atomic on i386 too (the compiler uses one
// 8-byte access), as long as they are 8-byte aligned.
inline uint64_t load_relaxed(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void store_relaxed(uint64_t* p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline void store_release(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline uint32_t fetch_add(uint32_t* p, uint32_t v) { return __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL); }
inline uint32_t exchange_release(uint32_t* p, uint32_t v) {
    return __atomic_exchange_n(p, v, __ATOMIC_RELEASE);
}
// On failure *expected receives the current value.
inline bool compare_exchange(uint32_t* p, uint32_t* expected, uint32_t desired) {
    return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}
inline void fence_acquire() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
inline void fence_release() { __atomic_thread_fence(__ATOMIC_RELEASE); }

inline void cpu_relax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace terv
