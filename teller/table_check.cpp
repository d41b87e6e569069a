/*
 * Turns the result of report_table around: its success gives false here and leaves *why untouched.
 */
#include "table_check.h"

#include "table_report.h"

namespace teller {

bool table_cannot_be_had(std::string* why) {
    terv::Refusal refusal = {};
    if (terv::report_table(nullptr, &refusal)) return false;
    *why = refusal.reason;
    return true;
}

}  // namespace teller
