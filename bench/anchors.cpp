/*
 * Keeps three separately guarded copies of the same two records in one shared memory mapping and
 * offers a query-or-update call on each. anchors_open creates the mapping, publishes it through
 * the global tables pointer and runs each reset; the calls then use that pointer unchecked, so
 * opening comes first and workers must be forked after it. A call finds the record by PIN,
 * replaces the balances if it is an update, and hands the whole stored record back to the caller.
 * The resets rebuild locks and records without taking any lock, so no other call may be running on
 * that table.
 */
#include "anchors.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <string>

#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include "records.h"

namespace terv_bench {

namespace {

using boost::interprocess::interprocess_mutex;

constexpr size_t pin_size = sizeof(ATM_CUSTOMER::pin_number);
// Also the length used to copy savings_balance, which must therefore be at least this long.
constexpr size_t balance_size = sizeof(ATM_CUSTOMER::checking_balance);

// The alignment keeps the two records in separate 64-byte blocks, and gives the seqlock the 8-byte
// alignment its word-wise atomics need.
struct alignas(64) Record {
    ATM_CUSTOMER c;
};

struct MutexTable {
    pthread_mutex_t lock;
    Record records[2];
};

struct SeqTable {
    alignas(64) uint64_t seq;  // odd while a writer is inside
    uint32_t writer;           // 1 while a writer holds the spin lock
    Record records[2];
};

struct BoostTable {
    interprocess_mutex lock;
    Record records[2];
};

struct Tables {
    alignas(64) MutexTable mutex;
    alignas(64) SeqTable seq;
    alignas(64) BoostTable boost;
};

Tables* tables = nullptr;
std::string object_name;

void fill_records(Record* r) {
    for (int i = 0; i < 2; ++i) r[i].c = terv_test::initial_customer(i);
}

// All six bytes at once, as an inlined memcmp compares them.
Record* find(Record* records, const uint8_t* pin) {
    // Bytes behind the text count too: "80617" matches only if the sixth byte is zero, as it is in
    // the stored field.
    for (int i = 0; i < 2; ++i)
        if (memcmp(records[i].c.pin_number, pin, pin_size) == 0) return &records[i];
    return nullptr;
}

// ---- robust pthread mutex -------------------------------------------------------

bool mutex_init(pthread_mutex_t* m) {
    pthread_mutexattr_t a;
    bool ok = pthread_mutexattr_init(&a) == 0 &&
              pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(m, &a) == 0;
    pthread_mutexattr_destroy(&a);
    return ok;
}

// A holder that died leaves the records as it left them: the next locker
// takes the lock and carries on with them.
bool mutex_lock(pthread_mutex_t* m) {
    int r = pthread_mutex_lock(m);
    // Unlocking without this step would make the robust mutex permanently unusable
    // (ENOTRECOVERABLE).
    if (r == EOWNERDEAD) r = pthread_mutex_consistent(m);
    return r == 0;
}

// dies is a compile-time constant, so the ordinary entry carries no kill test into the timed path.
// A null record, another action, a failed lock or an unknown PIN leaves the caller's record as it
// was.
template <bool dies>
void mutex_call(uint32_t action, P_ATM_CUSTOMER c) {
    if (c == nullptr || (action != ATM_QUERY && action != ATM_UPDATE)) return;
    MutexTable& t = tables->mutex;
    if (!mutex_lock(&t.lock)) return;
    if (Record* r = find(t.records, c->pin_number)) {
        if (action == ATM_UPDATE) {
            memcpy(r->c.checking_balance, c->checking_balance, balance_size);
            // Dying here leaves the new checking balance beside the old savings balance, with the
            // mutex still owned by the dead process.
            if (dies) raise(SIGKILL);
            memcpy(r->c.savings_balance, c->savings_balance, balance_size);
        }
        *c = r->c;
    }
    pthread_mutex_unlock(&t.lock);
}

void mutex_reset() {
    // Wipes whatever state a killed holder left in the mutex, so that it can be initialised as a
    // new one.
    memset(&tables->mutex, 0, sizeof tables->mutex);
    if (!mutex_init(&tables->mutex.lock)) fprintf(stderr, "pthread_mutex_init failed\n");
    fill_records(tables->mutex.records);
}

// ---- seqlock --------------------------------------------------------------------

constexpr unsigned record_words = sizeof(ATM_CUSTOMER) / 8;

// Views a record as 8-byte words, so that readers can load it atomically while a writer stores
// into it.
uint64_t* words_of(Record* r) { return reinterpret_cast<uint64_t*>(&r->c); }

void spin_lock(uint32_t* w) {
    for (;;) {
        // Set again on each turn, because a failed compare-exchange overwrites it with the value
        // it found.
        uint32_t expected = 0;
        // The plain load comes first so that waiting writers mostly read the shared cache line
        // instead of fighting to own it.
        if (__atomic_load_n(w, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(w, &expected, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        __builtin_ia32_pause();
    }
}

// Writers exclude each other through writer and announce their stores through seq; readers write
// nothing shared and repeat their copy when seq moved. With seq at 4, an update makes it 5 while
// storing and 6 when done, so a reader that began at 4 and ends at 5 or 6 tries again.
template <bool dies>
void seqlock_call(uint32_t action, P_ATM_CUSTOMER c) {
    if (c == nullptr || (action != ATM_QUERY && action != ATM_UPDATE)) return;
    SeqTable& t = tables->seq;
    // Needs no lock, since updates store only into the balance words.
    Record* r = find(t.records, c->pin_number);  // PINs never change
    if (r == nullptr) return;
    uint64_t* w = words_of(r);
    if (action == ATM_UPDATE) {
        uint64_t copy[record_words];
        spin_lock(&t.writer);
        // The spin lock keeps other writers out, so this private copy is consistent even though
        // its loads are relaxed.
        for (unsigned i = 0; i < record_words; ++i) copy[i] = __atomic_load_n(&w[i], __ATOMIC_RELAXED);
        ATM_CUSTOMER* n = reinterpret_cast<ATM_CUSTOMER*>(copy);
        memcpy(n->checking_balance, c->checking_balance, balance_size);
        memcpy(n->savings_balance, c->savings_balance, balance_size);
        uint64_t s = __atomic_load_n(&t.seq, __ATOMIC_RELAXED);
        __atomic_store_n(&t.seq, s + 1, __ATOMIC_RELAXED);
        // Orders the odd count before the word stores: a reader that picks up any new word will
        // then also see that seq has changed.
        __atomic_thread_fence(__ATOMIC_RELEASE);
        // Words 5 and 6 hold the checking balance (and the first byte of
        // savings), word 7 the rest of savings.
        for (unsigned i = 5; i < record_words; ++i) {
            __atomic_store_n(&w[i], copy[i], __ATOMIC_RELAXED);
            // Only word 5 is stored by now, seq stays odd and writer stays 1, so later readers and
            // writers spin until seqlock_reset.
            if (dies && i == 5) raise(SIGKILL);
        }
        // The release makes the new words visible to any reader that sees the even count. It
        // precedes freeing writer, so the next writer always starts from an even seq.
        __atomic_store_n(&t.seq, s + 2, __ATOMIC_RELEASE);
        __atomic_store_n(&t.writer, 0u, __ATOMIC_RELEASE);
        // Answered from the private copy, as another writer may already be changing the table.
        memcpy(c, copy, sizeof *c);
    } else {
        for (;;) {
            uint64_t s = __atomic_load_n(&t.seq, __ATOMIC_ACQUIRE);
            if (s & 1) {
                __builtin_ia32_pause();
                continue;
            }
            // Straight into the caller's record, which only this thread
            // sees; a torn copy is simply made again.
            for (unsigned i = 0; i < record_words; ++i) {
                uint64_t word = __atomic_load_n(&w[i], __ATOMIC_RELAXED);
                memcpy(reinterpret_cast<uint8_t*>(c) + 8 * i, &word, 8);
            }
            // Keeps the word loads ahead of the second look at seq; without it the check could
            // pass on words loaded later.
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(&t.seq, __ATOMIC_RELAXED) == s) return;
        }
    }
}

void seqlock_reset() {
    // Zero is both an even count and a free spin lock, which undoes what a dying update leaves.
    memset(&tables->seq, 0, sizeof tables->seq);
    fill_records(tables->seq.records);
}

// ---- Boost.Interprocess mutex ---------------------------------------------------

template <bool dies>
void boost_call(uint32_t action, P_ATM_CUSTOMER c) {
    if (c == nullptr || (action != ATM_QUERY && action != ATM_UPDATE)) return;
    BoostTable& t = tables->boost;
    t.lock.lock();
    if (Record* r = find(t.records, c->pin_number)) {
        if (action == ATM_UPDATE) {
            memcpy(r->c.checking_balance, c->checking_balance, balance_size);
            if (dies) raise(SIGKILL);
            memcpy(r->c.savings_balance, c->savings_balance, balance_size);
        }
        *c = r->c;
    }
    t.lock.unlock();
}

void boost_reset() {
    // A lock left held by a dead process is simply built anew.
    new (&tables->boost.lock) interprocess_mutex;
    fill_records(tables->boost.records);
}

}  // namespace

const Anchor anchor_mutex = {"mutex", mutex_call<false>, mutex_call<true>, mutex_reset};
const Anchor anchor_seqlock = {"seqlock", seqlock_call<false>, seqlock_call<true>, seqlock_reset};
const Anchor anchor_boost = {"boost", boost_call<false>, boost_call<true>, boost_reset};
const Anchor* const anchors[3] = {&anchor_mutex, &anchor_seqlock, &anchor_boost};

bool anchors_open() {
    // The process id keeps concurrent runs apart, and O_EXCL refuses an object that already
    // exists.
    object_name = "/terv-bench-anchors-" + std::to_string(getpid());
    int fd = shm_open(object_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    // A new object has length zero, and touching mapped pages beyond its end would raise SIGBUS.
    if (fd < 0 || ftruncate(fd, sizeof(Tables)) != 0) {
        perror("anchors: shm_open");
        return false;
    }
    void* p = mmap(nullptr, sizeof(Tables), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        perror("anchors: mmap");
        return false;
    }
    tables = static_cast<Tables*>(p);
    // Constructs the objects in the mapping, the Boost mutex included, before the resets fill in
    // locks and records.
    new (tables) Tables;
    for (const Anchor* a : anchors) a->reset();
    return true;
}

void anchors_close() {
    if (tables) munmap(tables, sizeof(Tables));
    tables = nullptr;
    // The name is set before the object is created, so this also removes one whose sizing or
    // mapping failed.
    if (!object_name.empty()) shm_unlink(object_name.c_str());
}

}  // namespace terv_bench
