#include "models/stats.hpp"

namespace zub {

double cache_hit_rate(std::uint64_t input_tokens, std::uint64_t cache_read_tokens) {
  // In floating point, so that the sum of two large counters cannot wrap.
  double total = static_cast<double>(input_tokens) + static_cast<double>(cache_read_tokens);
  if (total == 0) return 0.0;
  return static_cast<double>(cache_read_tokens) / total * 100.0;
}

}  // namespace zub
