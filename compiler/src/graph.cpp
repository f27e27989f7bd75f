#include "zem/compiler/graph.hpp"

namespace zem::compiler {

std::ostream& operator<<(std::ostream& os, TensorId id) { return os << fmt::format("{}", id); }
std::ostream& operator<<(std::ostream& os, OpId id) { return os << fmt::format("{}", id); }

std::size_t Tensor::elements() const {
  std::size_t count = 1;
  for (std::size_t dimension : shape) {
    count *= dimension;
  }
  return count;
}

}  // namespace zem::compiler
