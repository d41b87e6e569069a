#pragma once

#include "TERV.h"

namespace terv {

constexpr unsigned customer_count = 2;

// The table's initial contents, constant data of the library image. A fresh
// table starts as a byte-for-byte copy of these records. (Only declared
// here; the definition is constinit, which the check cannot see.)
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern const ATM_CUSTOMER sample_customers[customer_count];

}  // namespace terv
