// A crew of workers calling ATM at the same time, as threads of this process
// or as processes forked from it, for a fixed stretch of wall time per round.
// Every worker times itself from the moment it starts calling until it sees
// the stop flag, so starting and waking the crew is never counted.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <thread>
#include <vector>

namespace terv_bench {

enum class Role { query, update };
enum class Spawn { threads, processes };

// What a worker does: ATM queries or updates, or calls of its own. A job of
// its own is started in the worker (after the fork, for a process) and then
// asked for `calls` calls at a time.
struct Job {
    Role role;
    void (*start)(int index) = nullptr;  // null: ATM calls
    void (*calls)(int index, int calls) = nullptr;
};

struct RoundTotals {
    double queries_per_s = 0;  // summed over the workers that query
    double updates_per_s = 0;  // summed over the workers that update
    double seconds = 0;        // wall time of the round as the crew's leader saw it
};

class Crew {
public:
    // Worker i does job(i, workers). Processes are forked here and wait,
    // each on a pipe of its own, until a round starts.
    Crew(Spawn spawn, int workers, Job (*job)(int index, int workers));
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Lets every worker call ATM for about `seconds`, then stops them and
    // adds up their rates.
    RoundTotals run_round(double seconds);
    bool ok() const { return ok_; }
    // Over all rounds so far: the slowest worker's rate against the mean
    // rate of the workers that update (1 when there are none).
    double slowest_update_share() const;

private:
    struct Shared;
    void worker_loop(int index, int start_fd);

    Spawn spawn_;
    int workers_;
    Job (*job_)(int, int);
    std::vector<uint64_t> total_calls_, total_ns_;  // per worker, over all rounds
    Shared* shared_ = nullptr;
    std::vector<int> start_fds_;  // write ends, one per worker
    int done_read_ = -1, done_write_ = -1;
    std::vector<pid_t> pids_;
    std::vector<std::thread> threads_;
    bool ok_ = false;
};

}  // namespace terv_bench
