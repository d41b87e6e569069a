// The table in this process's own memory, shared by all of its threads.
// It is filled from the initial contents on the first call; nothing runs at
// load time.

#include "../core/atomics.h"
#include "../core/platform.h"
#include "../core/shared_table.h"
#include "futex.h"

namespace terv {

namespace {

constexpr uint32_t phase_empty = 0, phase_filling = 1, phase_ready = 2;
constexpr uint32_t process_owner = 1;

constinit SharedTable process_table{};
constinit uint32_t phase = phase_empty;

}  // namespace

bool platform_attach(Attachment* out) {
    if (load_acquire(&phase) != phase_ready) {
        uint32_t expected = phase_empty;
        if (compare_exchange(&phase, &expected, phase_filling)) {
            table_fill(&process_table);
            store_release(&phase, phase_ready);
        } else {
            while (load_acquire(&phase) != phase_ready) cpu_relax();
        }
    }
    out->table = &process_table;
    out->self = process_owner;
    return true;
}

void platform_wait(uint32_t* word, uint32_t value) { futex_wait_briefly(word, value); }
void platform_wake_all(uint32_t* word) { futex_wake_all(word); }
bool platform_owner_alive(uint32_t) { return true; }

}  // namespace terv
