// Operations on the table `executors`: the reads, the partial update by name, and the start-up
// steps that fill the table (paths from the configuration file, default rows, session folders).
#include "common/log.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/executors.hpp"
#include "models/executor_paths.hpp"

namespace zub::db {

namespace executor_config_impl {

namespace ex = entity::executors;

constexpr std::string_view kTarget = "zub::db::executor_config";

struct DefaultExecutor {
  std::string_view name;
  std::string_view path;
  std::string_view display_name;
  std::string_view session_dir;
};

// In insertion order: on a fresh database these rows get the ids 1 to 8.
constexpr std::array<DefaultExecutor, 8> kDefaults = {{
    {"claude_code", "claude", "Claude Code", "~/.claude"},
    {"joinai", "joinai", "JoinAI", ""},
    {"codebuddy", "codebuddy", "CodeBuddy", "~/.codebuddy"},
    {"opencode", "opencode", "Opencode", "~/.opencode"},
    {"atomcode", "atomcode", "AtomCode", "~/.atomcode"},
    {"hermes", "hermes", "Hermes", "~/.hermes"},
    {"kimi", "kimi", "Kimi", "~/.kimi"},
    {"codex", "codex", "Codex", "~/.codex"},
}};

const std::string& configured_path(const ExecutorPaths& p, std::string_view name) {
  if (name == "claude_code") return p.claude_code;
  if (name == "joinai") return p.joinai;
  if (name == "codebuddy") return p.codebuddy;
  if (name == "opencode") return p.opencode;
  if (name == "atomcode") return p.atomcode;
  if (name == "hermes") return p.hermes;
  if (name == "kimi") return p.kimi;
  return p.codex;
}

ExecutorConfig to_config(ex::Model m) {
  return ExecutorConfig{m.id,
                        std::move(m.name),
                        std::move(m.path),
                        m.enabled,
                        std::move(m.display_name),
                        std::move(m.session_dir),
                        std::move(m.created_at),
                        std::move(m.updated_at)};
}

Expected<std::vector<ExecutorConfig>, DbError> configs(Expected<std::vector<ex::Model>, DbError> rows) {
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<ExecutorConfig> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(to_config(std::move(r)));
  return out;
}

// On an empty table, the eight default rows with the path each one gets; true when they were
// inserted. The first failing insert ends it; rows inserted before it stay.
template <class PathOf>
Expected<bool, DbError> fill_if_empty(Database& db, PathOf path_of) {
  ZUB_ASSIGN_OR_RETURN(auto n, db.select<ex::Entity>().count());
  if (n != 0) return false;
  std::string now = utc_timestamp();
  for (const auto& d : kDefaults) {
    ex::ActiveModel am;
    am.set<ex::Column::name>(std::string(d.name))
        .set<ex::Column::path>(std::string(path_of(d)))
        .set<ex::Column::enabled>(true)
        .set<ex::Column::display_name>(std::string(d.display_name))
        .set<ex::Column::session_dir>(std::string(d.session_dir))
        .set<ex::Column::created_at>(now)
        .set<ex::Column::updated_at>(now);
    ZUB_TRY(db.insert(am));
  }
  return true;
}

}  // namespace executor_config_impl

Expected<std::vector<ExecutorConfig>, DbError> Database::get_executors() {
  using namespace executor_config_impl;
  return configs(select<ex::Entity>().order_by(ex::Column::id).all());
}

Expected<std::vector<ExecutorConfig>, DbError> Database::get_enabled_executors() {
  using namespace executor_config_impl;
  return configs(select<ex::Entity>().filter(ex::Column::enabled, Op::eq, true).order_by(ex::Column::id).all());
}

Expected<std::optional<ExecutorConfig>, DbError> Database::get_executor_by_name(const std::string& name) {
  using namespace executor_config_impl;
  ZUB_ASSIGN_OR_RETURN(auto row, select<ex::Entity>().filter(ex::Column::name, Op::eq, name).one());
  if (!row) return std::optional<ExecutorConfig>{};
  return std::optional<ExecutorConfig>{to_config(std::move(*row))};
}

Expected<void, DbError> Database::update_executor(const std::string& name, const std::optional<std::string>& path,
                                                  std::optional<bool> enabled,
                                                  const std::optional<std::string>& display_name,
                                                  const std::optional<std::string>& session_dir) {
  using namespace executor_config_impl;
  ZUB_ASSIGN_OR_RETURN(auto row, select<ex::Entity>().filter(ex::Column::name, Op::eq, name).one());
  if (!row) return {};
  ex::ActiveModel am;
  am.set_unchanged<ex::Column::id>(row->id);
  if (path) am.set<ex::Column::path>(*path);
  if (enabled) am.set<ex::Column::enabled>(*enabled);
  if (display_name) am.set<ex::Column::display_name>(*display_name);
  if (session_dir) am.set<ex::Column::session_dir>(*session_dir);
  am.set<ex::Column::updated_at>(utc_timestamp());
  ZUB_TRY(update(am));
  return {};
}

Expected<void, DbError> Database::migrate_from_config(const ExecutorPaths& paths) {
  using namespace executor_config_impl;
  ZUB_ASSIGN_OR_RETURN(auto done, fill_if_empty(*this, [&](const DefaultExecutor& d) { return configured_path(paths, d.name); }));
  if (done) ZLOG_INFO(kTarget, "Migrated executor paths from config.yaml to database");
  return {};
}

Expected<void, DbError> Database::seed_default_executors() {
  using namespace executor_config_impl;
  ZUB_ASSIGN_OR_RETURN(auto done, fill_if_empty(*this, [](const DefaultExecutor& d) { return d.path; }));
  if (done) ZLOG_INFO(kTarget, "Seeded default executors into database");
  return {};
}

Expected<void, DbError> Database::backfill_session_dir() {
  using namespace executor_config_impl;
  ZUB_ASSIGN_OR_RETURN(auto rows, select<ex::Entity>().all());
  for (const auto& r : rows) {
    if (!r.session_dir.empty()) continue;
    auto d = std::find_if(kDefaults.begin(), kDefaults.end(), [&](const DefaultExecutor& e) { return e.name == r.name; });
    if (d == kDefaults.end() || d->session_dir.empty()) continue;
    ex::ActiveModel am;
    am.set_unchanged<ex::Column::id>(r.id);
    am.set<ex::Column::session_dir>(std::string(d->session_dir));
    // updated_at keeps its value, so a row without one is skipped by the table's trigger: it
    // keeps its empty folder and the other rows are still filled.
    auto u = update(am);
    if (!u && u.error().kind != DbErrorKind::record_not_updated) return unexpected(std::move(u).error());
  }
  return {};
}

}  // namespace zub::db
