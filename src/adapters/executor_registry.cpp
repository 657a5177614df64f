/*
 * Builds agent adapters from row names and keeps at most one registered per executor type.
 * Creation looks the name up in the agent table, picks a factory by type and calls it with the
 * path, without touching the map or its lock. Registration then stores the result in the
 * mutex-guarded map, and lookups copy shared pointers out of it, so an adapter that is replaced or
 * removed lives on until its last holder lets go. Free-text names take a separate route that only
 * folds and compares text and creates nothing.
 */
#include "adapters/executor_registry.hpp"

#include "adapters/atomcode.hpp"
#include "adapters/claude_code.hpp"
#include "adapters/codebuddy.hpp"
#include "adapters/codex.hpp"
#include "adapters/hermes.hpp"
#include "adapters/joinai.hpp"
#include "adapters/kimi.hpp"
#include "adapters/opencode.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace zub {
namespace executor_registry_impl {

using Factory = std::shared_ptr<CodeExecutor> (*)(std::string path);

// Gives the adapter classes one common function signature, so that a factory can be a plain
// function pointer and a null pointer can mean "no adapter".
template <class Adapter>
std::shared_ptr<CodeExecutor> make(std::string path) {
  return std::make_shared<Adapter>(std::move(path));
}

// The adapter of each agent; an agent without one is reported as not available (give it its
// adapter's factory once that adapter exists). Names, aliases and rows come from kAgents.
Factory factory_of(ExecutorType type) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // new type here; until it gets a case, it falls through to the null below.
  switch (type) {
    case ExecutorType::Claudecode:
      return &make<ClaudeCodeExecutor>;
    case ExecutorType::Codex:
      return &make<CodexExecutor>;
    case ExecutorType::Codebuddy:
      return &make<CodebuddyExecutor>;
    case ExecutorType::Opencode:
      return &make<OpencodeExecutor>;
    case ExecutorType::Joinai:
      return &make<JoinaiExecutor>;
    case ExecutorType::Kimi:
      return &make<KimiExecutor>;
    case ExecutorType::Hermes:
      return &make<HermesExecutor>;
    case ExecutorType::Atomcode:
      return &make<AtomcodeExecutor>;
  }
  return nullptr;
}

// Lower-cases for comparison with the ASCII aliases. Of all non-ASCII code points only the
// Kelvin sign (U+212A) lower-cases to ASCII ("k"); any other one cannot match, so it gives none.
std::optional<std::string> fold_for_alias(std::string_view text) {
  static constexpr std::string_view kelvin = "\xE2\x84\xAA";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test without
    // this cast.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
    } else if (text.substr(i, kelvin.size()) == kelvin) {
      out += 'k';
      i += kelvin.size();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace executor_registry_impl

std::optional<ExecutorType> ExecutorRegistry::type_of_row(std::string_view name) {
  const AgentInfo* agent = agent_by_row_name(name);
  if (!agent) return std::nullopt;
  return agent->type;
}

// Tells apart the two cases in which create_executor returns null, without constructing an adapter
// or logging.
AdapterAvailability ExecutorRegistry::availability(std::string_view name) {
  const AgentInfo* agent = agent_by_row_name(name);
  if (!agent) return AdapterAvailability::unknown_name;
  return executor_registry_impl::factory_of(agent->type) ? AdapterAvailability::available
                                                         : AdapterAvailability::not_built;
}

std::shared_ptr<CodeExecutor> ExecutorRegistry::create_executor(std::string_view name, std::string_view path) {
  const AgentInfo* agent = agent_by_row_name(name);
  if (!agent) return nullptr;
  executor_registry_impl::Factory factory = executor_registry_impl::factory_of(agent->type);
  if (!factory) {
    ZLOG_WARN("zub::adapters", "Executor '{}' is not available in this build", name);
    return nullptr;
  }
  return factory(std::string(path));
}

bool ExecutorRegistry::register_by_name(std::string_view name, std::string_view path) {
  // Built before the lock is taken, so neither the constructor nor the warning log holds up
  // readers of the map.
  auto adapter = create_executor(name, path);
  if (!adapter) return false;
  // Read before the move below, which leaves `adapter` null.
  ExecutorType type = adapter->executor_type();
  std::shared_ptr<CodeExecutor> replaced;
  {
    WriterLock lock(mutex_);
    // For a type not registered yet, operator[] inserts a null pointer, so `replaced` simply stays
    // null.
    auto& slot = adapters_[type];
    replaced = std::move(slot);
    slot = std::move(adapter);
  }
  return true;  // `replaced` is released outside the lock
}

void ExecutorRegistry::unregister(ExecutorType type) {
  // Locals are destroyed in reverse order, so this has to be declared before the lock; swapped,
  // the adapter's destructor could run with the mutex held.
  std::shared_ptr<CodeExecutor> removed;  // released after the lock
  WriterLock lock(mutex_);
  auto it = adapters_.find(type);
  if (it == adapters_.end()) return;
  removed = std::move(it->second);
  adapters_.erase(it);
}

std::shared_ptr<CodeExecutor> ExecutorRegistry::get(ExecutorType type) const {
  ReaderLock lock(mutex_);
  auto it = adapters_.find(type);
  // The shared pointer is copied while the lock is held, which keeps the adapter alive for the
  // caller even if unregister runs right after.
  return it == adapters_.end() ? nullptr : it->second;
}

std::shared_ptr<CodeExecutor> ExecutorRegistry::get_default() const { return get(ExecutorType::Claudecode); }

std::vector<ExecutorType> ExecutorRegistry::list_executors() const {
  ReaderLock lock(mutex_);
  std::vector<ExecutorType> out;
  out.reserve(adapters_.size());
  for (const auto& [type, adapter] : adapters_) out.push_back(type);
  return out;
}

std::optional<ExecutorType> parse_executor_type(std::string_view name) {
  auto folded = executor_registry_impl::fold_for_alias(text::trim(name));
  if (!folded) return std::nullopt;
  for (const AgentInfo& agent : kAgents) {
    // An empty name folds to an empty string, so without the check for an empty alias it would
    // match the first agent that has none. The first match in table order wins.
    if (agent.executor == *folded || (!agent.alias.empty() && agent.alias == *folded)) return agent.type;
  }
  return std::nullopt;
}

}  // namespace zub
