// The entry of zem-selfcheck: hands the fixed check table and the command line to the check
// runner and leaves the exit status to it. No log sink is installed, so library events are dropped.
#include <iostream>

#include "check_table.hpp"
#include "runner.hpp"

int main(int argc, char** argv) {
  const std::vector<zem::selfcheck::CheckEntry> table = zem::selfcheck::check_table();
  return zem::selfcheck::run_checks(table, argc, argv, std::cout, std::cerr);
}
