#include "check_table.hpp"

namespace zem::selfcheck {

std::vector<CheckEntry> check_table() { return {}; }

}  // namespace zem::selfcheck
