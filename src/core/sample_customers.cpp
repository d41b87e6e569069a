#include "sample_customers.h"

namespace terv {

// Every byte of a field behind its text is zero.
constinit const ATM_CUSTOMER sample_customers[customer_count] = {
    {{"Ilva"}, {"Perek"}, {"80617"}, {"7890.03"}, {"15384.42"}},
    {{"Oms"}, {"Tulve"}, {"29058"}, {"34.23"}, {"196.44"}},
};

}  // namespace terv
