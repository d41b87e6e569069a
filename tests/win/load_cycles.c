/* Loads and unloads TERV.DLL in one process, calling ATM in each load:
 *   load_cycles CYCLES
 * does CYCLES/10 cycles to settle, then CYCLES that load and free it alone
 * (the control: what the loader itself costs), then CYCLES that call ATM
 * in each load, and prints before and after each part: the handle value
 * and the TLS index the process gets next (both the lowest free one: a
 * leak pushes them up), the address space committed (views and private
 * memory) and the bytes in use in the process heap. Exit 0 when the calls'
 * part moved the handle and the TLS index by no more than a few and the
 * memory by no more than the control did (give or take 256 KB), 1 when it
 * did, 2 when the module or ATM cannot be had or ATM served nothing.
 * (GetProcessHandleCount and the memory counters read 0 under Wine, and
 * Wine's loader keeps a little heap per load, hence these measures.) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "TERV.h"

typedef void(TERV_CALL* AtmFn)(uint32_t, P_ATM_CUSTOMER);

struct Use {
    ULONG_PTR handle;    /* the value of the next handle */
    DWORD tls_index;     /* the index TlsAlloc gives next */
    SIZE_T committed;    /* committed bytes of every region */
    SIZE_T heap_in_use;  /* busy bytes of the process heap */
};

static SIZE_T committed_bytes(void) {
    SIZE_T sum = 0;
    MEMORY_BASIC_INFORMATION r;
    for (const char* at = NULL; VirtualQuery(at, &r, sizeof r) == sizeof r;
         at = (const char*)r.BaseAddress + r.RegionSize) {
        if (r.State == MEM_COMMIT) sum += r.RegionSize;
        if ((const char*)r.BaseAddress + r.RegionSize < at) break;
    }
    return sum;
}

static SIZE_T heap_in_use(void) {
    SIZE_T sum = 0;
    HANDLE heap = GetProcessHeap();
    PROCESS_HEAP_ENTRY e;
    memset(&e, 0, sizeof e);
    HeapLock(heap);
    while (HeapWalk(heap, &e))
        if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) sum += e.cbData;
    HeapUnlock(heap);
    return sum;
}

static struct Use use_now(void) {
    struct Use u;
    HANDLE h = CreateEventA(NULL, TRUE, FALSE, NULL);
    u.handle = (ULONG_PTR)h;
    CloseHandle(h);
    u.tls_index = TlsAlloc();
    TlsFree(u.tls_index);
    u.committed = committed_bytes();
    u.heap_in_use = heap_in_use();
    return u;
}

static int calls = 1;

/* One cycle: 1 when ATM served the query (or was not to be called). */
static int cycle(void) {
    HMODULE module = LoadLibraryA("TERV");
    if (module == NULL) return 0;
    AtmFn atm = (AtmFn)(void (*)(void))GetProcAddress(module, "ATM");
    int served = atm != NULL && !calls;
    if (atm != NULL && calls) {
        ATM_CUSTOMER c;
        memset(&c, 0, sizeof c);
        memcpy(c.pin_number, "29058", 6);
        atm(ATM_QUERY, &c);
        served = memcmp(c.first_name, "Oms", 4) == 0;
    }
    FreeLibrary(module);
    return served;
}

static int cycles(unsigned long n) {
    for (unsigned long i = 0; i < n; ++i)
        if (!cycle()) {
            printf("cycle %lu: not served\n", i);
            return 0;
        }
    return 1;
}

static void print(const char* part, struct Use a, struct Use b) {
    printf("%s: next handle %lu -> %lu, next TLS index %lu -> %lu, committed %lu -> %lu, "
           "heap in use %lu -> %lu\n", part,
           (unsigned long)a.handle, (unsigned long)b.handle, (unsigned long)a.tls_index,
           (unsigned long)b.tls_index, (unsigned long)a.committed, (unsigned long)b.committed,
           (unsigned long)a.heap_in_use, (unsigned long)b.heap_in_use);
}

static SIZE_T growth(SIZE_T from, SIZE_T to) { return to > from ? to - from : 0; }

int main(int argc, char** argv) {
    unsigned long n = argc > 1 ? strtoul(argv[1], NULL, 10) : 0;
    if (n == 0) return 2;
    if (!cycles(n / 10 + 1)) return 2;
    struct Use start = use_now();
    calls = 0;
    if (!cycles(n)) return 2;
    struct Use loaded = use_now();
    calls = 1;
    if (!cycles(n)) return 2;
    struct Use called = use_now();
    print("loads alone", start, loaded);
    print("loads and calls", loaded, called);
    fflush(stdout);
    const SIZE_T slack = 256u << 10;
    int grew = called.handle > loaded.handle + 16 || called.tls_index != loaded.tls_index ||
               growth(loaded.committed, called.committed) >
                   growth(start.committed, loaded.committed) + slack ||
               growth(loaded.heap_in_use, called.heap_in_use) >
                   growth(start.heap_in_use, loaded.heap_in_use) + slack;
    return grew ? 1 : 0;
}
