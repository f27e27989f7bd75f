#include "checks_compile.hpp"

#include <cstddef>

#include "check.hpp"
#include "zem/compiler/compile.hpp"
#include "zem/compiler/encoder.hpp"
#include "zem/compiler/sram.hpp"

namespace zem::selfcheck::checks {

void live_allocations_do_not_overlap() {
  using namespace zem::compiler;
  const Graph graph = unwrap(encoder_graph(EncoderConfig::default_config()));
  const Schedule schedule = unwrap(compile(graph, CompilerOptions::default_options()));

  const auto& allocations = schedule.allocations;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& left = allocations[i];
    for (std::size_t j = i + 1; j < allocations.size(); ++j) {
      const Allocation& right = allocations[j];
      if (left.tile != right.tile ||
          !lifetimes_overlap(left.live_from, left.live_until, right.live_from, right.live_until)) {
        continue;
      }
      // The sums are taken in u32, as the plan's addresses are.
      const auto left_end = static_cast<std::uint32_t>(left.address + left.size);
      const auto right_end = static_cast<std::uint32_t>(right.address + right.size);
      check(left_end <= right.address || right_end <= left.address,
            "left.address + left.size <= right.address ||\n    right.address + right.size <= "
            "left.address");
    }
  }
}

}  // namespace zem::selfcheck::checks
