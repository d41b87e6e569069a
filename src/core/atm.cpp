// The ATM entry. The caller's record is read into a local copy before the
// table is touched and written only after the table is let go, so a bad
// caller pointer can fault only while nothing shared is held.

#include <string.h>

#include "TERV.h"
#include "customer_text.h"
#include "platform.h"
#include "shared_table.h"

using namespace terv;

extern "C" TERV_API void TERV_CALL ATM(uint32_t atm_Action, P_ATM_CUSTOMER pcustomer) {
    if (atm_Action != ATM_QUERY && atm_Action != ATM_UPDATE) return;
    if (pcustomer == nullptr) return;

    ATM_CUSTOMER request;
    memcpy(&request, pcustomer, sizeof request);
    // A PIN without its NUL matches no entry. A balance without its NUL does
    // not fit the entry's field: the whole update is refused rather than a
    // money amount cut short.
    if (!holds_text(request.pin_number, sizeof request.pin_number)) return;
    if (atm_Action == ATM_UPDATE &&
        !(holds_text(request.checking_balance, sizeof request.checking_balance) &&
          holds_text(request.savings_balance, sizeof request.savings_balance)))
        return;

    Attachment at;
    if (!platform_attach(&at)) return;
    int index = table_find(at.table, request.pin_number);
    if (index < 0) return;

    SharedEntry* entry = &at.table->entries[index];
    ATM_CUSTOMER result;
    if (atm_Action == ATM_QUERY)
        entry_read(entry, at.self, &result);
    else
        entry_update(entry, at.self, request.checking_balance, request.savings_balance, &result);
    memcpy(pcustomer, &result, sizeof result);
}
