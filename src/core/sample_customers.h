#pragma once

#include "TERV.h"

namespace terv {

constexpr unsigned customer_count = 2;

// The table's initial contents, constant data of the library image. A fresh
// table starts as a byte-for-byte copy of these records. Every byte of a
// field behind its text is zero.
constexpr ATM_CUSTOMER sample_records[customer_count] = {
    {{"Ilva"}, {"Perek"}, {"80617"}, {"7890.03"}, {"15384.42"}},
    {{"Oms"}, {"Tulve"}, {"29058"}, {"34.23"}, {"196.44"}},
};

// The same records as an object of the image that code reads at run time.
// (Only declared here; the definition is constinit, which the check cannot
// see.)
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
extern const ATM_CUSTOMER sample_customers[customer_count];

}  // namespace terv
