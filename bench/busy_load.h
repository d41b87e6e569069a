// A background load: one process per core that only burns its core, at
// the same priority as the benchmark's, for as long as the object lives.
// Each is bound to a core of its own (of those the benchmark may use), so
// that every core carries one whatever the scheduler would do: otherwise a
// crew's process sometimes has a core to itself and sometimes not, which
// doubles or halves a row from one repetition to the next.
#pragma once

#include <sys/types.h>

#include <vector>

namespace terv_bench {

class BusyLoad {
public:
    explicit BusyLoad(int processes);
    ~BusyLoad();
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;
    bool ok() const { return ok_; }

private:
    std::vector<pid_t> pids_;
    bool ok_ = false;
};

}  // namespace terv_bench
