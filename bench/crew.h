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

struct RoundTotals {
    double queries_per_s = 0;  // summed over the workers that query
    double updates_per_s = 0;  // summed over the workers that update
    double seconds = 0;        // wall time of the round as the crew's leader saw it
};

class Crew {
public:
    // Worker i takes role(i, workers). Processes are forked here and wait,
    // each on a pipe of its own, until a round starts.
    Crew(Spawn spawn, int workers, Role (*role)(int index, int workers));
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Lets every worker call ATM for about `seconds`, then stops them and
    // adds up their rates.
    RoundTotals run_round(double seconds);
    bool ok() const { return ok_; }

private:
    struct Shared;
    void worker_loop(int index, int start_fd);

    Spawn spawn_;
    int workers_;
    Role (*role_)(int, int);
    Shared* shared_ = nullptr;
    std::vector<int> start_fds_;  // write ends, one per worker
    int done_read_ = -1, done_write_ = -1;
    std::vector<pid_t> pids_;
    std::vector<std::thread> threads_;
    bool ok_ = false;
};

}  // namespace terv_bench
