// The fixed table of zem-selfcheck: every check of the suite under its name, in the order in
// which the executable hands them to the check runner.
#pragma once

#include <vector>

#include "runner.hpp"

namespace zem::selfcheck {

// Returns the suite's checks in table order; a check joins the table when it is implemented.
std::vector<CheckEntry> check_table();

}  // namespace zem::selfcheck
