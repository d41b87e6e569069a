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
#pragma once

#include <stdint.h>

namespace terv {

// The value arguments take the word's type (not deduced from the argument),
// so that a literal such as 1 fits any word.
template <typename T>
struct word_of {
    using type = T;
};
template <typename T>
using word_t = typename word_of<T>::type;

template <typename T>
inline T load_relaxed(const T* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
inline T load_acquire(const T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
// For the sleeper handshakes: ordered with the read-modify-writes around it.
template <typename T>
inline T load_seq_cst(const T* p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
template <typename T>
inline void store_relaxed(T* p, word_t<T> v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
template <typename T>
inline void store_release(T* p, word_t<T> v) {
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
