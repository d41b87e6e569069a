// Per-thread variables without a C runtime. mingw-w64's GCC emulates
// thread_local: every access calls __emutls_get_address with a descriptor
// of the variable, which libgcc implements on top of winpthreads (another
// DLL). This is that function on KERNEL32 alone, for the core's few
// per-thread words (attach.cpp, entry_protocol.cpp):
//   - each variable gets an index, once, under index_lock (its descriptor's
//     loc word, 0 until then; read with acquire, written with release);
//   - each thread keeps an array of pointers, indexed so, in one TLS slot
//     (TlsAlloc, once, under the same lock); the array and each variable's
//     storage come from the process heap, zeroed or copied from the
//     variable's initial image, at the thread's first access.
// A thread's storage is not freed when the thread ends: without an entry
// point there is no DLL_THREAD_DETACH, and a fiber-local-storage callback
// would point into code that FreeLibrary may unmap. The cost is a few dozen
// bytes per thread that ever called ATM, returned at process end.
// An allocation that fails ends the process (FatalAppExit is user32's, so
// RaiseFailFastException is not available either: TerminateProcess), as a
// null return would be dereferenced by the compiled access.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include "../core/atomics.h"

namespace {

struct EmutlsObject {  // libgcc's __emutls_object
    size_t size;
    size_t align;
    size_t index;  // loc: 0 until an index is given
    const void* image;  // initial contents, or null for zeroes
};

struct ThreadWords {
    size_t count;
    void* slots[1];  // count of them
};

constinit SRWLOCK index_lock = SRWLOCK_INIT;
constinit size_t indexes_given = 0;
constinit DWORD tls_slot = TLS_OUT_OF_INDEXES;

[[noreturn]] void out_of_memory() {
    TerminateProcess(GetCurrentProcess(), ERROR_NOT_ENOUGH_MEMORY);
    for (;;) Sleep(INFINITE);
}

void* heap_zeroed(size_t size) {
    void* p = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    if (p == nullptr) out_of_memory();
    return p;
}

size_t index_of(EmutlsObject* obj) {
    size_t index = terv::load_acquire(&obj->index);
    if (index != 0) return index;
    AcquireSRWLockExclusive(&index_lock);
    if (tls_slot == TLS_OUT_OF_INDEXES) tls_slot = TlsAlloc();
    index = obj->index;
    if (index == 0) {
        index = ++indexes_given;
        terv::store_release(&obj->index, index);
    }
    ReleaseSRWLockExclusive(&index_lock);
    if (tls_slot == TLS_OUT_OF_INDEXES) out_of_memory();
    return index;
}

ThreadWords* words_with(size_t index) {
    auto* words = static_cast<ThreadWords*>(TlsGetValue(tls_slot));
    if (words != nullptr && index < words->count) return words;
    size_t count = index + 8;
    auto* grown = static_cast<ThreadWords*>(
        heap_zeroed(offsetof(ThreadWords, slots) + count * sizeof(void*)));
    grown->count = count;
    if (words != nullptr) {
        for (size_t i = 0; i < words->count; ++i) grown->slots[i] = words->slots[i];
        HeapFree(GetProcessHeap(), 0, words);
    }
    TlsSetValue(tls_slot, grown);
    return grown;
}

}  // namespace

extern "C" void* __emutls_get_address(EmutlsObject* obj) {
    size_t index = index_of(obj);
    ThreadWords* words = words_with(index);
    void*& slot = words->slots[index];
    if (slot == nullptr) {
        // The heap aligns to MEMORY_ALLOCATION_ALIGNMENT (8 or 16), more than
        // the core's words need.
        auto* p = static_cast<unsigned char*>(heap_zeroed(obj->size));
        if (obj->image != nullptr) {
            const auto* from = static_cast<const unsigned char*>(obj->image);
            for (size_t i = 0; i < obj->size; ++i) p[i] = from[i];
        }
        slot = p;
    }
    return slot;
}
