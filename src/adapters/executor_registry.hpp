// The registered agent adapters, one per executor type, and the executor-name rules.
// ExecutorRegistry is thread-safe (a read-write lock held for one map operation); it shares the
// adapters it hands out with its callers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "adapters/code_executor.hpp"
#include "common/mutex.hpp"
#include "models/agents.hpp"
#include "models/status.hpp"

namespace zub {

// Whether an executor-row name can be turned into an adapter by this build.
enum class AdapterAvailability {
  unknown_name,  // not the row name of any agent of kAgents
  not_built,     // a row name whose adapter this build does not have yet
  available,
};

class ExecutorRegistry {
 public:
  ExecutorRegistry() = default;
  ExecutorRegistry(const ExecutorRegistry&) = delete;
  ExecutorRegistry& operator=(const ExecutorRegistry&) = delete;

  // A new adapter for an exact executor-row name ("claude_code", "codex", "codebuddy", ...; no
  // trimming or case folding) with the given program path. None for any other name and for a row
  // name whose adapter is not built (logged at WARN). Touches no registry.
  static std::shared_ptr<CodeExecutor> create_executor(std::string_view name, std::string_view path);
  static AdapterAvailability availability(std::string_view name);
  // The executor type an exact executor-row name stands for ("claude_code" -> Claudecode, ...);
  // none for any other name.
  static std::optional<ExecutorType> type_of_row(std::string_view name);

  // Creates the adapter and registers it under its type, replacing (and releasing) the adapter
  // registered before. False, with the map unchanged, when create_executor gives none.
  bool register_by_name(std::string_view name, std::string_view path);
  // Removes the adapter of that type; nothing when none is registered.
  void unregister(ExecutorType type);
  // The registered adapter, shared with the caller; none when the type is not registered.
  std::shared_ptr<CodeExecutor> get(ExecutorType type) const;
  // get(Claudecode).
  std::shared_ptr<CodeExecutor> get_default() const;
  // The registered types, in ascending enumeration order.
  std::vector<ExecutorType> list_executors() const;

 private:
  mutable SharedMutex mutex_;
  std::map<ExecutorType, std::shared_ptr<CodeExecutor>> adapters_ GUARDED_BY(mutex_);
};

// Free-text executor name to its type: surrounding Unicode white space removed, lower-cased, then
// an agent's executor text or alias of kAgents ("claudecode", "claude", "cbc", ...). Anything
// else (the row name "claude_code" too) gives none.
std::optional<ExecutorType> parse_executor_type(std::string_view name);

}  // namespace zub
