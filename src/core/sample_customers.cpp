/*
 * Defines the run-time copy of the constexpr sample records.
 */
#include "sample_customers.h"

namespace terv {

// If customer_count grows, a record not listed here is silently zero.
constinit const ATM_CUSTOMER sample_customers[customer_count] = {sample_records[0], sample_records[1]};

}  // namespace terv
