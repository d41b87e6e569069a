// TERV side by side with what a teller program could use instead: the same
// lookup done in-process with nothing shared (two floors), the same records
// in POSIX shared memory behind a robust pthread mutex, a seqlock or a
// Boost.Interprocess mutex (anchors.h), LMDB and SQLite, each on tmpfs. The whole program runs with a /dev/shm of its own, so it
// never touches the table of a real user of the library.
//
// Thread and process counts follow the cores this process may run on.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TERV.h"
#include "anchors.h"
#include "busy_load.h"
#include "crew.h"
#include "kill_probe.h"
#include "private_shm.h"
#include "records.h"

namespace {

using terv_bench::Crew;
using terv_bench::Role;
using terv_bench::Spawn;

// ---- records ---------------------------------------------------------------

using terv_test::make_customer;
using terv_test::set_text;

const char* const pin0 = "80617";

ATM_CUSTOMER query_request() { return make_customer("", "", pin0, "", ""); }
ATM_CUSTOMER update_request(int which) {
    return which == 0 ? make_customer("", "", pin0, "1.00", "2.00")
                      : make_customer("", "", pin0, "3.00", "4.00");
}

bool same_text(const uint8_t* a, const char* b) { return strcmp((const char*)a, b) == 0; }

// ---- the floor: the same lookup in a private two-entry table ---------------

const ATM_CUSTOMER local_table[2] = {
    make_customer("Ilva", "Perek", "80617", "7890.03", "15384.42"),
    make_customer("Oms", "Tulve", "29058", "34.23", "196.44"),
};

// Two whole records of entry 0 with different balances, which the LMDB and
// SQLite writes alternate between.
void stored_records_to_write(ATM_CUSTOMER (&c)[2]) {
    c[0] = c[1] = local_table[0];
    set_text(c[0].checking_balance, "1.00");
    set_text(c[1].checking_balance, "3.00");
}

// Finds the PIN (the same text up to its NUL) and copies the 64-byte record:
// what ATM_QUERY does, without any table shared with anyone.
[[gnu::noinline]] void local_find_and_copy(uint32_t, P_ATM_CUSTOMER c) {
    for (const ATM_CUSTOMER& e : local_table) {
        size_t i = 0;
        while (i < sizeof e.pin_number && e.pin_number[i] == c->pin_number[i] &&
               e.pin_number[i] != 0)
            ++i;
        if (i < sizeof e.pin_number && e.pin_number[i] == c->pin_number[i]) {
            memcpy(c, &e, sizeof e);
            return;
        }
    }
}

// The tight floor: the six PIN bytes compared at once (an inlined memcmp:
// one 4-byte and one 2-byte compare) and the 64-byte record copied. A
// stored PIN and the caller's field are equal texts exactly when their six
// bytes are equal, as both are zero behind the text.
[[gnu::noinline]] void tight_find_and_copy(uint32_t, P_ATM_CUSTOMER c) {
    for (const ATM_CUSTOMER& e : local_table) {
        if (memcmp(e.pin_number, c->pin_number, sizeof e.pin_number) == 0) {
            memcpy(c, &e, sizeof e);
            return;
        }
    }
}

// Called through a pointer the compiler cannot see through.
void (*volatile floor_entry)(uint32_t, P_ATM_CUSTOMER) = local_find_and_copy;
void (*volatile tight_entry)(uint32_t, P_ATM_CUSTOMER) = tight_find_and_copy;

// Queries entry 0 over and over through entry; both the floor and ATM are
// called through a pointer, so neither is inlined into the loop.
void query_loop(benchmark::State& state, void (*entry)(uint32_t, P_ATM_CUSTOMER)) {
    ATM_CUSTOMER c = query_request();
    for (auto _ : state) {
        entry(ATM_QUERY, &c);
        benchmark::ClobberMemory();
    }
    if (!same_text(c.first_name, "Ilva")) state.SkipWithError("found the wrong record");
    state.SetItemsProcessed(state.iterations());
}

void BM_floor(benchmark::State& state) { query_loop(state, floor_entry); }
void BM_tight_floor(benchmark::State& state) { query_loop(state, tight_entry); }

// How a caller fills in its record right before the call. The PIN comes
// through a volatile pointer, so that every copy is really made, as a
// caller copying the PIN it was given would.
enum class Fill { strcpy_pin, memset_strcpy, memcpy_pin, memset_memcpy };
const char* volatile pin_source = "80617";

template <Fill fill>
void filled_loop(benchmark::State& state, void (*entry)(uint32_t, P_ATM_CUSTOMER)) {
    ATM_CUSTOMER c = query_request();
    for (auto _ : state) {
        if (fill == Fill::memset_strcpy || fill == Fill::memset_memcpy) memset(&c, 0, sizeof c);
        if (fill == Fill::strcpy_pin || fill == Fill::memset_strcpy)
            strcpy(reinterpret_cast<char*>(c.pin_number), pin_source);
        else
            memcpy(c.pin_number, pin_source, sizeof c.pin_number);
        entry(ATM_QUERY, &c);
        benchmark::ClobberMemory();
    }
    if (!same_text(c.first_name, "Ilva")) state.SkipWithError("found the wrong record");
    state.SetItemsProcessed(state.iterations());
}

template <Fill fill>
void BM_floor_filled(benchmark::State& state) { filled_loop<fill>(state, floor_entry); }
template <Fill fill>
void BM_tight_floor_filled(benchmark::State& state) { filled_loop<fill>(state, tight_entry); }
template <Fill fill>
void BM_atm_query_filled(benchmark::State& state) { filled_loop<fill>(state, ATM); }

// ---- ATM -----------------------------------------------------------------

void BM_atm_query(benchmark::State& state) { query_loop(state, ATM); }

void update_loop(benchmark::State& state, void (*entry)(uint32_t, P_ATM_CUSTOMER)) {
    ATM_CUSTOMER c[2] = {update_request(0), update_request(1)};
    uint64_t n = 0;
    for (auto _ : state) {
        entry(ATM_UPDATE, &c[n++ & 1]);
        benchmark::ClobberMemory();
    }
    if (!same_text(c[0].first_name, "Ilva") || !same_text(c[1].checking_balance, "3.00"))
        state.SkipWithError("update returned the wrong record");
    state.SetItemsProcessed(state.iterations());
}

void BM_atm_update(benchmark::State& state) { update_loop(state, ATM); }

// ---- the anchors -------------------------------------------------------------

void BM_anchor_query(benchmark::State& state, const terv_bench::Anchor* a) {
    query_loop(state, a->entry);
}
void BM_anchor_update(benchmark::State& state, const terv_bench::Anchor* a) {
    update_loop(state, a->entry);
}

// ---- a refused call --------------------------------------------------------

// What a call costs while no table can be had: in a child with a /dev/shm of
// its own, where an object open to others stands at the table's name and
// there is no runtime directory. Its first call is refused (and written to
// syslog once); the calls timed are those after it, from `threads` threads.
double refused_batch(int threads, uint64_t calls_per_thread) {
    std::vector<std::thread> crew;
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
        crew.emplace_back([calls_per_thread] {
            ATM_CUSTOMER c = query_request();
            for (uint64_t i = 0; i < calls_per_thread; ++i) {
                ATM(ATM_QUERY, &c);
                benchmark::ClobberMemory();
            }
        });
    for (std::thread& t : crew) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void refused_child(int requests, int replies, int threads) {
    if (!enter_private_shm()) _exit(1);
    const std::string squat = "/dev/shm/TERV-" + std::to_string(geteuid());
    int fd = open(squat.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || fchmod(fd, 0644) != 0) _exit(1);
    close(fd);
    ATM_CUSTOMER c = query_request();
    ATM(ATM_QUERY, &c);
    if (same_text(c.first_name, "Ilva")) _exit(1);  // not refused after all
    uint64_t calls;
    while (read(requests, &calls, sizeof calls) == sizeof calls) {
        double seconds = refused_batch(threads, calls);
        if (write(replies, &seconds, sizeof seconds) != sizeof seconds) break;
    }
    _exit(0);
}

void BM_atm_refused(benchmark::State& state) {
    const int threads = int(state.range(0));
    constexpr uint64_t batch = 100000;  // calls per thread per iteration
    int req[2], rsp[2];
    if (pipe(req) != 0 || pipe(rsp) != 0) return state.SkipWithError("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        close(req[1]);
        close(rsp[0]);
        refused_child(req[0], rsp[1], threads);
    }
    close(req[0]);
    close(rsp[1]);
    double total = 0;
    bool ok = pid > 0;
    for (auto _ : state) {
        double seconds = 0;
        ok = ok && write(req[1], &batch, sizeof batch) == sizeof batch &&
             read(rsp[0], &seconds, sizeof seconds) == sizeof seconds;
        if (!ok) break;
        state.SetIterationTime(seconds);
        total += seconds;
    }
    close(req[1]);
    close(rsp[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (!ok) return state.SkipWithError("the refused child failed");
    // Wall time of one call in one thread, the threads calling side by side.
    state.counters["ns_per_call"] = total * 1e9 / (double(state.iterations()) * double(batch));
    state.SetItemsProcessed(state.iterations() * int64_t(batch) * threads);
}

// A crew of readers (and maybe one updater) for rounds of fixed wall time.
using terv_bench::Job;
Job all_query(int, int) { return {Role::query}; }
Job first_updates(int i, int) { return {i == 0 ? Role::update : Role::query}; }
Job all_lmdb_write(int, int);

// The entry that the workers of an updating crew call, set before the crew
// is started (forked workers and threads see it alike): an anchor's, or
// ATM. TERV's updaters run the same loop as the anchors' and reach ATM
// through the same pointer, so that the store alone differs.
terv_bench::Entry crew_entry = nullptr;
void no_start(int) {}
void terv_start(int) {
    ATM_CUSTOMER c = update_request(0);
    ATM(ATM_QUERY, &c);  // the first call attaches; it is not timed
}
void entry_update_calls(int, int calls) {
    static thread_local ATM_CUSTOMER u[2] = {update_request(0), update_request(1)};
    for (int i = 0; i < calls; i += 2) {
        crew_entry(ATM_UPDATE, &u[0]);
        crew_entry(ATM_UPDATE, &u[1]);
    }
}
Job all_entry_update(int, int) { return {Role::update, no_start, entry_update_calls}; }
Job all_terv_update(int, int) { return {Role::update, terv_start, entry_update_calls}; }

constexpr double round_seconds = 0.02;

void run_crew(benchmark::State& state, Spawn spawn, int workers, Job (*job)(int, int)) {
    Crew crew(spawn, workers, job);
    if (!crew.ok()) {
        state.SkipWithError("cannot start the workers");
        return;
    }
    double queries = 0, updates = 0, rounds = 0;
    for (auto _ : state) {
        terv_bench::RoundTotals t = crew.run_round(round_seconds);
        if (!crew.ok()) {
            state.SkipWithError("a worker went away");
            return;
        }
        state.SetIterationTime(t.seconds);
        queries += t.queries_per_s;
        updates += t.updates_per_s;
        rounds += 1;
    }
    // Mean over the rounds of the summed per-worker rates.
    if (queries > 0) state.counters["queries_per_s"] = queries / rounds;
    if (updates > 0) {
        state.counters["updates_per_s"] = updates / rounds;
        // Fairness: the slowest updater's rate over the whole run against
        // the mean updater's.
        state.counters["slowest_share"] = crew.slowest_update_share();
    }
}

void BM_threads_query_with_updater(benchmark::State& state) {
    run_crew(state, Spawn::threads, int(state.range(0)) + 1, first_updates);
}
void BM_processes_query(benchmark::State& state) {
    run_crew(state, Spawn::processes, int(state.range(0)), all_query);
}
void BM_processes_update(benchmark::State& state) {
    crew_entry = ATM;
    run_crew(state, Spawn::processes, int(state.range(0)), all_terv_update);
}
void BM_processes_query_with_updater(benchmark::State& state) {
    run_crew(state, Spawn::processes, int(state.range(0)) + 1, first_updates);
}
void BM_processes_lmdb_write(benchmark::State& state) {
    run_crew(state, Spawn::processes, int(state.range(0)), all_lmdb_write);
}
void BM_processes_update_anchor(benchmark::State& state, const terv_bench::Anchor* a) {
    crew_entry = a->entry;
    run_crew(state, Spawn::processes, int(state.range(0)), all_entry_update);
}

// The same crews beside one busy process per core (usable_cores).
int busy_processes = 1;
void with_load(benchmark::State& state, void (*bm)(benchmark::State&)) {
    terv_bench::BusyLoad load(busy_processes);
    if (!load.ok()) return state.SkipWithError("cannot start the load");
    bm(state);
}
void BM_loaded_processes_update(benchmark::State& state) { with_load(state, BM_processes_update); }
void BM_loaded_processes_lmdb_write(benchmark::State& state) {
    with_load(state, BM_processes_lmdb_write);
}
void BM_loaded_processes_update_anchor(benchmark::State& state, const terv_bench::Anchor* a) {
    terv_bench::BusyLoad load(busy_processes);
    if (!load.ok()) return state.SkipWithError("cannot start the load");
    BM_processes_update_anchor(state, a);
}

// ---- a writer killed inside its lock -------------------------------------------

// One kill per iteration; the time is the next writer's wait. Counters:
// reader_answered and whole (shares of the kills), writer_in (share of the
// kills after which the next writer got in within the patience),
// writer_max_ms, and for TERV inside (share of the kills that came inside
// the lock).
struct KillTally {
    double answered = 0, whole = 0, writer_in = 0, writer_max_ms = 0, inside = 0, n = 0;
    void add(const terv_bench::KillOutcome& o) {
        n += 1;
        answered += o.reader_ms >= 0;
        whole += o.whole;
        writer_in += o.writer_ms >= 0;
        writer_max_ms = std::max(writer_max_ms, o.writer_ms >= 0 ? o.writer_ms : terv_bench::patience_ms);
    }
    void report(benchmark::State& state) const {
        if (n == 0) return;
        state.counters["reader_answered"] = answered / n;
        state.counters["whole"] = whole / n;
        state.counters["writer_in"] = writer_in / n;
        state.counters["writer_max_ms"] = writer_max_ms;
        state.counters["kills"] = n;
    }
};

void BM_kill_anchor(benchmark::State& state, const terv_bench::Anchor* a) {
    KillTally tally;
    for (auto _ : state) {
        terv_bench::KillOutcome o = terv_bench::kill_anchor_writer(*a);
        if (!o.ok) return state.SkipWithError("the kill experiment could not run");
        tally.add(o);
        state.SetIterationTime((o.writer_ms >= 0 ? o.writer_ms : terv_bench::patience_ms) * 1e-3);
    }
    tally.report(state);
}

void BM_kill_terv(benchmark::State& state) {
    KillTally tally;
    unsigned seed = 1;
    for (auto _ : state) {
        terv_bench::TervKill k = terv_bench::kill_terv_writer(200, seed++);
        if (!k.outcome.ok) return state.SkipWithError("the kill experiment could not run");
        tally.add(k.outcome);
        tally.inside += k.inside;
        state.SetIterationTime(k.outcome.writer_ms * 1e-3);
    }
    tally.report(state);
    if (tally.n > 0) state.counters["inside"] = tally.inside / tally.n;
}

// ---- LMDB on tmpfs -----------------------------------------------------------

struct Lmdb {
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn* reader = nullptr;  // reset between reads, renewed for each
} lmdb;

MDB_val key_of(const char* pin) { return MDB_val{strlen(pin), const_cast<char*>(pin)}; }

bool lmdb_open(const std::string& dir) {
    if (mdb_env_create(&lmdb.env) != 0) return false;
    if (mdb_env_open(lmdb.env, dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0600) != 0) return false;
    MDB_txn* txn;
    if (mdb_txn_begin(lmdb.env, nullptr, 0, &txn) != 0) return false;
    if (mdb_dbi_open(txn, nullptr, 0, &lmdb.dbi) != 0) return false;
    for (const ATM_CUSTOMER& e : local_table) {
        MDB_val key = key_of((const char*)e.pin_number);
        MDB_val val{sizeof e, const_cast<ATM_CUSTOMER*>(&e)};
        if (mdb_put(txn, lmdb.dbi, &key, &val, 0) != 0) return false;
    }
    if (mdb_txn_commit(txn) != 0) return false;
    if (mdb_txn_begin(lmdb.env, nullptr, MDB_RDONLY, &lmdb.reader) != 0) return false;
    mdb_txn_reset(lmdb.reader);
    return true;
}

void lmdb_close() {
    if (lmdb.reader) mdb_txn_abort(lmdb.reader);
    if (lmdb.env) mdb_env_close(lmdb.env);
}

void BM_lmdb_read(benchmark::State& state) {
    ATM_CUSTOMER c = query_request();
    MDB_val key = key_of(pin0);
    for (auto _ : state) {
        MDB_val val;
        if (mdb_txn_renew(lmdb.reader) != 0 || mdb_get(lmdb.reader, lmdb.dbi, &key, &val) != 0 ||
            val.mv_size != sizeof c) {
            state.SkipWithError("LMDB read failed");
            break;
        }
        memcpy(&c, val.mv_data, sizeof c);
        mdb_txn_reset(lmdb.reader);
        benchmark::ClobberMemory();
    }
    if (!same_text(c.first_name, "Ilva")) state.SkipWithError("LMDB found the wrong record");
    state.SetItemsProcessed(state.iterations());
}

// Reads from threads at once, each with a read transaction of its own.
void BM_threads_lmdb_read(benchmark::State& state) {
    ATM_CUSTOMER c = query_request();
    MDB_val key = key_of(pin0);
    MDB_txn* reader;
    if (mdb_txn_begin(lmdb.env, nullptr, MDB_RDONLY, &reader) != 0)
        return state.SkipWithError("LMDB reader failed");
    mdb_txn_reset(reader);
    for (auto _ : state) {
        MDB_val val;
        if (mdb_txn_renew(reader) != 0 || mdb_get(reader, lmdb.dbi, &key, &val) != 0 ||
            val.mv_size != sizeof c) {
            state.SkipWithError("LMDB read failed");
            break;
        }
        memcpy(&c, val.mv_data, sizeof c);
        mdb_txn_reset(reader);
        benchmark::ClobberMemory();
    }
    mdb_txn_abort(reader);
    if (!same_text(c.first_name, "Ilva")) state.SkipWithError("LMDB found the wrong record");
    state.SetItemsProcessed(state.iterations());
}

void BM_lmdb_write(benchmark::State& state) {
    ATM_CUSTOMER c[2];
    stored_records_to_write(c);
    MDB_val key = key_of(pin0);
    uint64_t n = 0;
    for (auto _ : state) {
        MDB_txn* txn;
        MDB_val val{sizeof(ATM_CUSTOMER), &c[n++ & 1]};
        if (mdb_txn_begin(lmdb.env, nullptr, 0, &txn) != 0) {
            state.SkipWithError("LMDB begin failed");
            break;
        }
        if (mdb_put(txn, lmdb.dbi, &key, &val, 0) != 0 || mdb_txn_commit(txn) != 0) {
            state.SkipWithError("LMDB write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// P processes writing one key, each with an environment of its own opened
// after the fork (LMDB does not allow a child to use its parent's).
std::string lmdb_dir;
struct LmdbWriter {
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    ATM_CUSTOMER records[2];
    uint64_t n = 0;
} lmdb_writer;

void lmdb_writer_start(int) {
    LmdbWriter& w = lmdb_writer;
    stored_records_to_write(w.records);
    MDB_txn* txn;
    if (mdb_env_create(&w.env) != 0 ||
        mdb_env_open(w.env, lmdb_dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0600) != 0 ||
        mdb_txn_begin(w.env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &w.dbi) != 0 ||
        mdb_txn_commit(txn) != 0) {
        fprintf(stderr, "LMDB writer cannot open %s\n", lmdb_dir.c_str());
        _exit(1);
    }
}

void lmdb_writer_calls(int, int calls) {
    LmdbWriter& w = lmdb_writer;
    MDB_val key = key_of(pin0);
    for (int i = 0; i < calls; ++i) {
        MDB_txn* txn;
        MDB_val val{sizeof(ATM_CUSTOMER), &w.records[w.n++ & 1]};
        if (mdb_txn_begin(w.env, nullptr, 0, &txn) != 0 || mdb_put(txn, w.dbi, &key, &val, 0) != 0 ||
            mdb_txn_commit(txn) != 0) {
            fprintf(stderr, "LMDB write failed\n");
            _exit(1);
        }
    }
}

Job all_lmdb_write(int, int) { return {Role::update, lmdb_writer_start, lmdb_writer_calls}; }

// ---- SQLite on tmpfs ---------------------------------------------------------

struct Sqlite {
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* update = nullptr;
} sql;

bool sqlite_open(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &sql.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return false;
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=OFF;"
        "CREATE TABLE customer(pin TEXT PRIMARY KEY, record BLOB NOT NULL) WITHOUT ROWID;";
    if (sqlite3_exec(sql.db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    sqlite3_stmt* insert;
    if (sqlite3_prepare_v2(sql.db, "INSERT INTO customer VALUES(?1, ?2)", -1, &insert,
                           nullptr) != SQLITE_OK)
        return false;
    bool ok = true;
    for (const ATM_CUSTOMER& e : local_table) {
        sqlite3_bind_text(insert, 1, (const char*)e.pin_number, -1, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, &e, sizeof e, SQLITE_STATIC);
        ok = ok && sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    return ok &&
           sqlite3_prepare_v2(sql.db, "SELECT record FROM customer WHERE pin = ?1", -1,
                              &sql.select, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(sql.db, "UPDATE customer SET record = ?1 WHERE pin = ?2", -1,
                              &sql.update, nullptr) == SQLITE_OK;
}

void sqlite_close() {
    sqlite3_finalize(sql.select);
    sqlite3_finalize(sql.update);
    if (sql.db) sqlite3_close(sql.db);
}

void BM_sqlite_select(benchmark::State& state) {
    ATM_CUSTOMER c = query_request();
    sqlite3_bind_text(sql.select, 1, pin0, -1, SQLITE_STATIC);
    for (auto _ : state) {
        if (sqlite3_step(sql.select) != SQLITE_ROW ||
            sqlite3_column_bytes(sql.select, 0) != int(sizeof c)) {
            state.SkipWithError("SQLite select failed");
            break;
        }
        memcpy(&c, sqlite3_column_blob(sql.select, 0), sizeof c);
        sqlite3_reset(sql.select);
        benchmark::ClobberMemory();
    }
    sqlite3_reset(sql.select);
    if (!same_text(c.first_name, "Ilva")) state.SkipWithError("SQLite found the wrong record");
    state.SetItemsProcessed(state.iterations());
}

void BM_sqlite_update(benchmark::State& state) {
    ATM_CUSTOMER c[2];
    stored_records_to_write(c);
    sqlite3_bind_text(sql.update, 2, pin0, -1, SQLITE_STATIC);
    uint64_t n = 0;
    for (auto _ : state) {
        sqlite3_bind_blob(sql.update, 1, &c[n++ & 1], sizeof c[0], SQLITE_STATIC);
        if (sqlite3_step(sql.update) != SQLITE_DONE || sqlite3_changes(sql.db) != 1) {
            state.SkipWithError("SQLite update failed");
            break;
        }
        sqlite3_reset(sql.update);
    }
    sqlite3_reset(sql.update);
    state.SetItemsProcessed(state.iterations());
}

// ---- thread and process counts -------------------------------------------------

// The cores this process may use: its CPU affinity, capped by a cgroup CPU
// quota when there is one.
int usable_cores() {
    cpu_set_t set;
    int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (FILE* f = fopen("/sys/fs/cgroup/cpu.max", "r")) {
        char quota[32];
        long period = 0;
        if (fscanf(f, "%31s %ld", quota, &period) == 2 && strcmp(quota, "max") != 0 &&
            period > 0) {
            long q = atol(quota);
            int capped = int((q + period - 1) / period);
            if (capped >= 1 && capped < cores) cores = capped;
        }
        fclose(f);
    }
    return std::max(cores, 1);
}

// 1, 2, 4, 8, ... up to the core count, and the core count itself.
std::vector<int> counts_up_to(int cores) {
    std::vector<int> counts;
    for (int n = 1; n <= cores; n *= 2) counts.push_back(n);
    if (counts.back() != cores) counts.push_back(cores);
    return counts;
}

// Threads for the rows of reads from many threads, beside one thread.
constexpr int read_threads = 8;
// Writers killed per kill row (--kill_rounds=N; the anchors' outcome is the
// same every time, so they are killed at most three times).
int kill_rounds = 100;

void register_all(int cores) {
    const std::vector<int> counts = counts_up_to(cores);
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("floor", BM_floor)->UseRealTime();
    RegisterBenchmark("tight_floor", BM_tight_floor)->UseRealTime();
    RegisterBenchmark("atm_query", BM_atm_query)->UseRealTime();
    // The same queries with the record filled in by the caller right before.
    RegisterBenchmark("floor_strcpy", BM_floor_filled<Fill::strcpy_pin>)->UseRealTime();
    RegisterBenchmark("tight_floor_strcpy", BM_tight_floor_filled<Fill::strcpy_pin>)->UseRealTime();
    RegisterBenchmark("atm_query_strcpy", BM_atm_query_filled<Fill::strcpy_pin>)->UseRealTime();
    RegisterBenchmark("floor_memset_strcpy", BM_floor_filled<Fill::memset_strcpy>)->UseRealTime();
    RegisterBenchmark("tight_floor_memset_strcpy", BM_tight_floor_filled<Fill::memset_strcpy>)->UseRealTime();
    RegisterBenchmark("atm_query_memset_strcpy", BM_atm_query_filled<Fill::memset_strcpy>)
        ->UseRealTime();
    RegisterBenchmark("floor_memcpy6", BM_floor_filled<Fill::memcpy_pin>)->UseRealTime();
    RegisterBenchmark("tight_floor_memcpy6", BM_tight_floor_filled<Fill::memcpy_pin>)->UseRealTime();
    RegisterBenchmark("atm_query_memcpy6", BM_atm_query_filled<Fill::memcpy_pin>)->UseRealTime();
    RegisterBenchmark("floor_memset_memcpy6", BM_floor_filled<Fill::memset_memcpy>)->UseRealTime();
    RegisterBenchmark("tight_floor_memset_memcpy6", BM_tight_floor_filled<Fill::memset_memcpy>)->UseRealTime();
    RegisterBenchmark("atm_query_memset_memcpy6", BM_atm_query_filled<Fill::memset_memcpy>)
        ->UseRealTime();
    RegisterBenchmark("atm_update", BM_atm_update)->UseRealTime();
    RegisterBenchmark("atm_refused", BM_atm_refused)->Arg(1)->Arg(cores)->UseManualTime();
    RegisterBenchmark("lmdb_read", BM_lmdb_read)->UseRealTime();
    RegisterBenchmark("lmdb_write", BM_lmdb_write)->UseRealTime();
    RegisterBenchmark("sqlite_select", BM_sqlite_select)->UseRealTime();
    RegisterBenchmark("sqlite_update", BM_sqlite_update)->UseRealTime();
    for (const terv_bench::Anchor* a : terv_bench::anchors) {
        const std::string n = a->name;
        RegisterBenchmark((n + "_query").c_str(), BM_anchor_query, a)->UseRealTime();
        RegisterBenchmark((n + "_update").c_str(), BM_anchor_update, a)->UseRealTime();
        auto* reads = RegisterBenchmark(("threads_query_" + n).c_str(), BM_anchor_query, a);
        reads->UseRealTime()->Threads(1)->Threads(read_threads);
    }
    RegisterBenchmark("threads_lmdb_read", BM_threads_lmdb_read)
        ->UseRealTime()
        ->Threads(1)
        ->Threads(read_threads);

    auto* floor_threads = RegisterBenchmark("threads_floor", BM_floor)->UseRealTime();
    auto* query_threads = RegisterBenchmark("threads_query", BM_atm_query)->UseRealTime();
    for (int n : counts) {
        floor_threads->Threads(n);
        query_threads->Threads(n);
    }
    // Readers next to one updater, which takes a core of its own.
    auto* mixed = RegisterBenchmark("threads_query_with_updater", BM_threads_query_with_updater);
    auto* proc_query = RegisterBenchmark("processes_query", BM_processes_query);
    auto* proc_update = RegisterBenchmark("processes_update", BM_processes_update);
    auto* proc_mixed =
        RegisterBenchmark("processes_query_with_updater", BM_processes_query_with_updater);
    auto* proc_lmdb = RegisterBenchmark("processes_lmdb_write", BM_processes_lmdb_write);
    for (int n : counts) {
        proc_query->Arg(n);
        if (n < cores || cores == 1) {
            mixed->Arg(n);
            proc_mixed->Arg(n);
        }
    }
    for (auto* b : {mixed, proc_query, proc_mixed}) b->UseManualTime();

    // Contended updates: TERV beside every anchor, at 1, 2, 4, 8, the
    // cores and twice the cores, on a quiet machine and beside one busy
    // process per core.
    std::vector<int> writers = counts;
    writers.push_back(2 * cores);
    std::vector<benchmark::internal::Benchmark*> updates = {
        proc_update, proc_lmdb,
        RegisterBenchmark("loaded_processes_update", BM_loaded_processes_update),
        RegisterBenchmark("loaded_processes_lmdb_write", BM_loaded_processes_lmdb_write)};
    for (const terv_bench::Anchor* a : terv_bench::anchors) {
        const std::string n = a->name;
        updates.push_back(
            RegisterBenchmark(("processes_update_" + n).c_str(), BM_processes_update_anchor, a));
        updates.push_back(RegisterBenchmark(("loaded_processes_update_" + n).c_str(),
                                            BM_loaded_processes_update_anchor, a));
    }
    for (auto* b : updates) {
        for (int n : writers) b->Arg(n);
        b->UseManualTime();
    }

    RegisterBenchmark("kill_terv", BM_kill_terv)->UseManualTime()->Iterations(kill_rounds);
    for (const terv_bench::Anchor* a : terv_bench::anchors)
        RegisterBenchmark(("kill_" + std::string(a->name)).c_str(), BM_kill_anchor, a)
            ->UseManualTime()
            ->Iterations(std::min(kill_rounds, 3));
}

}  // namespace

int main(int argc, char** argv) {
    if (!enter_private_shm()) return 1;
    char dir[] = "/dev/shm/terv-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string sqlite_path = std::string(dir) + "/customers.sqlite";
    int status = 1;
    lmdb_dir = dir;
    // Options of this program, taken out before the library's are parsed.
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--kill_rounds=", 14) != 0) continue;
        kill_rounds = std::max(1, atoi(argv[i] + 14));
        for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    if (!lmdb_open(dir)) {
        fprintf(stderr, "cannot set up LMDB in %s\n", dir);
    } else if (!sqlite_open(sqlite_path)) {
        fprintf(stderr, "cannot set up SQLite in %s: %s\n", dir, sqlite3_errmsg(sql.db));
    } else if (!terv_bench::anchors_open()) {
        fprintf(stderr, "cannot set up the anchors\n");
    } else {
        const int cores = usable_cores();
        busy_processes = cores;
        register_all(cores);
        benchmark::AddCustomContext("usable_cores", std::to_string(cores));
        benchmark::Initialize(&argc, argv);
        if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
            benchmark::RunSpecifiedBenchmarks();
            status = 0;
        }
        benchmark::Shutdown();
    }
    terv_bench::anchors_close();
    sqlite_close();
    lmdb_close();
    for (const char* name : {"data.mdb", "lock.mdb", "customers.sqlite", "customers.sqlite-wal",
                             "customers.sqlite-shm"})
        unlink((std::string(dir) + "/" + name).c_str());
    rmdir(dir);
    return status;
}
