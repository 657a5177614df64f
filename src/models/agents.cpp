#include "models/agents.hpp"

namespace zub {
namespace agents_impl {

constexpr bool in_enumeration_order() {
  for (std::size_t i = 0; i < kAgents.size(); ++i) {
    if (static_cast<std::size_t>(kAgents[i].type) != i) return false;
  }
  return true;
}

// Each order holds every place once: 1..n for the default rows, 0..n-1 for the skills listing.
// The agents are reached by index, not through the sorted pointers: a build with the undefined
// behaviour sanitizer checks each pointer for null, which g++ cannot evaluate at compile time.
template <int AgentInfo::*Order>
constexpr bool is_permutation(int first) {
  auto sorted = agents_by<Order>();
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    bool in_place = false;
    for (std::size_t k = 0; k < kAgents.size(); ++k) {
      if (sorted[i] == &kAgents[k]) in_place = kAgents[k].*Order == first + static_cast<int>(i);
    }
    if (!in_place) return false;
  }
  return true;
}

static_assert(in_enumeration_order(), "kAgents must list the agents in enumeration order");
static_assert(is_permutation<&AgentInfo::seed_id>(1), "seed ids must be 1..n, each once");
static_assert(is_permutation<&AgentInfo::skills_place>(0), "skills places must be 0..n-1, each once");

}  // namespace agents_impl

const AgentInfo* agent_by_row_name(std::string_view row_name) {
  for (const AgentInfo& a : kAgents) {
    if (a.row_name == row_name) return &a;
  }
  return nullptr;
}

}  // namespace zub
