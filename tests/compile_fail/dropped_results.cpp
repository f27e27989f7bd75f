// Never built into a program: the test suite compiles this file and expects the compiler to refuse
// each line marked "dropped", since each throws away an error or a result the caller must use.
#include <cstdint>
#include <utility>
#include <vector>

#include "zem/compiler.hpp"
#include "zem/exchange.hpp"
#include "zem/log.hpp"

namespace zem {

void drop_results(compiler::Graph& graph, const compiler::Schedule& schedule,
                  const exchange::Topology& topology, exchange::ExchangeRow& row,
                  exchange::PlanProgramBuilder& builder, std::vector<float>& values) {
  const std::vector<std::uint16_t> receivers{1, 2};
  graph.mark_output(compiler::TensorId{0});                                            // dropped
  graph.gelu("g", compiler::TensorId{0});                                              // dropped
  graph.validate();                                                                    // dropped
  compiler::encoder_graph(compiler::EncoderConfig::default_config());                  // dropped
  compiler::compile(graph, compiler::CompilerOptions::default_options());              // dropped
  compiler::validate_transfers({});                                                    // dropped
  compiler::find_free_region({}, 0, 16, 0, 1, compiler::MemoryConstraint{});           // dropped
  compiler::plan_blocked_gemm(compiler::BlockedGemmConfig{});                          // dropped
  schedule.lower_exchanges(topology);                                                  // dropped
  schedule.lower_tile_programs(topology);                                              // dropped
  compiler::lower_exchanges(schedule, topology);                                       // dropped
  compiler::lower_tile_programs(schedule, topology);                                   // dropped
  compiler::EncoderWeights::deterministic(compiler::EncoderConfig::default_config());  // dropped
  compiler::softmax_rows(values, 1, values.size());                                    // dropped
  compiler::encoder_reference(compiler::EncoderConfig::default_config(), values, {});  // dropped
  exchange::Topology::kavo();                                                          // dropped
  topology.physical(0);                                                                // dropped
  topology.point_to_point(0, 1, 16);                                                   // dropped
  topology.multicast(0, receivers, 16, 0);                                             // dropped
  exchange::encode_send(0, 1, 0);                                                      // dropped
  exchange::plan_event_cycles(row);                                                    // dropped
  exchange::patch_sender_address(row, 0x60000);                                        // dropped
  exchange::patch_receiver_address(row, 0x50000);                                      // dropped
  exchange::finalize_point_receiver(row, 0);                                           // dropped
  builder.append_scheduled_row(row);                                                   // dropped
  std::move(builder).finish(0);                                                        // dropped
  log::max_level();                                                                    // dropped
}

}  // namespace zem
