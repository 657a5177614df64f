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

template <class Adapter>
std::shared_ptr<CodeExecutor> make(std::string path) {
  return std::make_shared<Adapter>(std::move(path));
}

struct RowName {
  std::string_view name;
  ExecutorType type;
  Factory factory;  // nullptr: the adapter is not built yet
};

// The executor-row names and the adapter each creates. A row name with a null factory is
// reported as not available; give it its adapter's factory once that adapter exists.
constexpr RowName kRowNames[] = {
    {"claude_code", ExecutorType::Claudecode, &make<ClaudeCodeExecutor>},
    {"codex", ExecutorType::Codex, &make<CodexExecutor>},
    {"codebuddy", ExecutorType::Codebuddy, &make<CodebuddyExecutor>},
    {"opencode", ExecutorType::Opencode, &make<OpencodeExecutor>},
    {"joinai", ExecutorType::Joinai, &make<JoinaiExecutor>},
    {"kimi", ExecutorType::Kimi, &make<KimiExecutor>},
    {"hermes", ExecutorType::Hermes, &make<HermesExecutor>},
    {"atomcode", ExecutorType::Atomcode, &make<AtomcodeExecutor>},
};

const RowName* find_row_name(std::string_view name) {
  for (const auto& row : kRowNames) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

struct Alias {
  std::string_view text;
  ExecutorType type;
};

constexpr Alias kAliases[] = {
    {"joinai", ExecutorType::Joinai}, {"claude", ExecutorType::Claudecode},   {"claudecode", ExecutorType::Claudecode},
    {"cbc", ExecutorType::Codebuddy}, {"codebuddy", ExecutorType::Codebuddy}, {"opencode", ExecutorType::Opencode},
    {"atom", ExecutorType::Atomcode}, {"atomcode", ExecutorType::Atomcode},   {"hermes", ExecutorType::Hermes},
    {"kimi", ExecutorType::Kimi},     {"codex", ExecutorType::Codex},
};

// Lower-cases for comparison with the ASCII aliases. Of all non-ASCII code points only the
// Kelvin sign (U+212A) lower-cases to ASCII ("k"); any other one cannot match, so it gives none.
std::optional<std::string> fold_for_alias(std::string_view text) {
  static constexpr std::string_view kelvin = "\xE2\x84\xAA";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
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
  const executor_registry_impl::RowName* row = executor_registry_impl::find_row_name(name);
  if (!row) return std::nullopt;
  return row->type;
}

AdapterAvailability ExecutorRegistry::availability(std::string_view name) {
  const executor_registry_impl::RowName* row = executor_registry_impl::find_row_name(name);
  if (!row) return AdapterAvailability::unknown_name;
  return row->factory ? AdapterAvailability::available : AdapterAvailability::not_built;
}

std::shared_ptr<CodeExecutor> ExecutorRegistry::create_executor(std::string_view name, std::string_view path) {
  const executor_registry_impl::RowName* row = executor_registry_impl::find_row_name(name);
  if (!row) return nullptr;
  if (!row->factory) {
    ZLOG_WARN("zub::adapters", "Executor '{}' is not available in this build", name);
    return nullptr;
  }
  return row->factory(std::string(path));
}

bool ExecutorRegistry::register_by_name(std::string_view name, std::string_view path) {
  auto adapter = create_executor(name, path);
  if (!adapter) return false;
  ExecutorType type = adapter->executor_type();
  std::shared_ptr<CodeExecutor> replaced;
  {
    WriterLock lock(mutex_);
    auto& slot = adapters_[type];
    replaced = std::move(slot);
    slot = std::move(adapter);
  }
  return true;  // `replaced` is released outside the lock
}

void ExecutorRegistry::unregister(ExecutorType type) {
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
  for (const auto& alias : executor_registry_impl::kAliases) {
    if (alias.text == *folded) return alias.type;
  }
  return std::nullopt;
}

}  // namespace zub
