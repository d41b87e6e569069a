// The ATM entry. The fields of the caller's record that a call uses (the PIN,
// and for an update the two balances) are read into locals before the table
// is touched, and the record is written only once nothing shared is held, so
// a bad caller pointer can fault only while nothing shared is held.

#include <string.h>

#include "TERV.h"
#include "attach.h"
#include "compiler.h"
#include "entry_read.h"
#include "shared_table.h"

using namespace terv;

namespace {

TERV_ALWAYS_INLINE void query_in(const SharedTable* table,
                                                  P_ATM_CUSTOMER pcustomer) {
    uint64_t pin = caller_pin(pcustomer);
    // table_find, spelled out so that no null test follows the branch. The
    // PIN is matched, and the names copied, from the library's own image of
    // the words that never change (fixed_words), which nothing written over
    // the shared table can reach.
    static_assert(customer_count == 2);
    if (TERV_LIKELY(pin_matches(fixed_words[0], pin))) {
        entry_read(predicted(&table->entries[0]), fixed_words[0], pcustomer);
        return;
    }
    if (pin_matches(fixed_words[1], pin))
        entry_read(predicted(&table->entries[1]), fixed_words[1], pcustomer);
}

// The first call of a process, which attaches. Apart, so that the common
// path calls nothing and needs no stack frame.
TERV_COLD void query_attaching(P_ATM_CUSTOMER pcustomer) {
    Attachment at;
    if (table_attach(&at)) query_in(at.table, pcustomer);
}

void query(P_ATM_CUSTOMER pcustomer) {
    Attachment at;
    if (TERV_UNLIKELY(!table_attached(&at))) return query_attaching(pcustomer);
    query_in(at.table, pcustomer);
}

// Kept apart so that a query does not pay for an update's stack frame.
TERV_NOINLINE TERV_LINE_ALIGNED void update(P_ATM_CUSTOMER pcustomer) {
    uint64_t pin = caller_pin(pcustomer);
    // A balance without its NUL does not fit the entry's field: the whole
    // update is refused rather than a money amount cut short.
    BalanceWords balances;
    if (!balance_words(pcustomer, &balances)) return;

    Attachment at;
    if (!table_attach(&at)) return;
    const int found = fixed_find(fixed_words, pin);
    if (found < 0) return;
    // Written to only after the entry's lock is released.
    entry_update(at.table, predicted(&at.table->entries[found]), at.self, balances, pcustomer);
}

}  // namespace

extern "C" TERV_API TERV_LINE_ALIGNED void TERV_CALL ATM(uint32_t atm_Action,
                                                          P_ATM_CUSTOMER pcustomer) {
    if (pcustomer == nullptr) return;
    if (TERV_LIKELY(atm_Action == ATM_QUERY))
        query(pcustomer);
    else if (atm_Action == ATM_UPDATE)
        update(pcustomer);
}
