// Operations on the table `executors`: the reads, the partial update by name, and the start-up
// steps that fill the table (paths from the configuration file, default rows, session folders).
#include "common/log.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/executors.hpp"
#include "db/executor_config.hpp"
#include "models/agents.hpp"
#include "models/executor_paths.hpp"

namespace zub::db {

namespace executor_config_impl {

namespace ex = entity::executors;

constexpr std::string_view kTarget = "zub::db::executor_config";

// In insertion order: on a fresh database these rows get the ids 1, 2, ... (each agent's seed id).
constexpr auto kDefaults = agents_by<&AgentInfo::seed_id>();

// The program path the settings file gave the agent, or its default program when that file has
// no key for it.
std::string configured_path(const ExecutorPaths& p, const AgentInfo& agent) {
  if (agent.settings_path) return p.*agent.settings_path;
  return std::string(agent.program);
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

// On an empty table, the default rows with the path each one gets; true when they were
// inserted. The first failing insert ends it; rows inserted before it stay.
template <class PathOf>
Expected<bool, DbError> fill_if_empty(Database& db, PathOf path_of) {
  ZUB_ASSIGN_OR_RETURN(auto n, db.select<ex::Entity>().count());
  if (n != 0) return false;
  std::string now = utc_timestamp();
  for (const AgentInfo* d : kDefaults) {
    ex::ActiveModel am;
    am.set<ex::Column::name>(std::string(d->row_name))
        .set<ex::Column::path>(std::string(path_of(*d)))
        .set<ex::Column::enabled>(true)
        .set<ex::Column::display_name>(std::string(d->display_name))
        .set<ex::Column::session_dir>(std::string(d->session_dir))
        .set<ex::Column::created_at>(now)
        .set<ex::Column::updated_at>(now);
    ZUB_TRY(db.insert(am));
  }
  return true;
}

}  // namespace executor_config_impl

Expected<std::vector<ExecutorConfig>, DbError> get_executors(Database& db) {
  using namespace executor_config_impl;
  return configs(db.select<ex::Entity>().order_by(ex::Column::id).all());
}

Expected<std::vector<ExecutorConfig>, DbError> get_enabled_executors(Database& db) {
  using namespace executor_config_impl;
  return configs(db.select<ex::Entity>().filter(ex::Column::enabled, Op::eq, true).order_by(ex::Column::id).all());
}

Expected<std::optional<ExecutorConfig>, DbError> get_executor_by_name(Database& db, const std::string& name) {
  using namespace executor_config_impl;
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<ex::Entity>().filter(ex::Column::name, Op::eq, name).one());
  if (!row) return std::optional<ExecutorConfig>{};
  return std::optional<ExecutorConfig>{to_config(std::move(*row))};
}

Expected<void, DbError> update_executor(Database& db, const std::string& name, const std::optional<std::string>& path,
                                        std::optional<bool> enabled, const std::optional<std::string>& display_name,
                                        const std::optional<std::string>& session_dir) {
  using namespace executor_config_impl;
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<ex::Entity>().filter(ex::Column::name, Op::eq, name).one());
  if (!row) return {};
  ex::ActiveModel am;
  am.set_unchanged<ex::Column::id>(row->id);
  if (path) am.set<ex::Column::path>(*path);
  if (enabled) am.set<ex::Column::enabled>(*enabled);
  if (display_name) am.set<ex::Column::display_name>(*display_name);
  if (session_dir) am.set<ex::Column::session_dir>(*session_dir);
  am.set<ex::Column::updated_at>(utc_timestamp());
  ZUB_TRY(db.update(am));
  return {};
}

Expected<void, DbError> migrate_from_config(Database& db, const ExecutorPaths& paths) {
  using namespace executor_config_impl;
  ZUB_ASSIGN_OR_RETURN(auto done, fill_if_empty(db, [&](const AgentInfo& d) { return configured_path(paths, d); }));
  if (done) ZLOG_INFO(kTarget, "Migrated executor paths from config.yaml to database");
  return {};
}

Expected<void, DbError> seed_default_executors(Database& db) {
  using namespace executor_config_impl;
  ZUB_ASSIGN_OR_RETURN(auto done, fill_if_empty(db, [](const AgentInfo& d) { return d.program; }));
  if (done) ZLOG_INFO(kTarget, "Seeded default executors into database");
  return {};
}

Expected<void, DbError> backfill_session_dir(Database& db) {
  using namespace executor_config_impl;
  ZUB_ASSIGN_OR_RETURN(auto rows, db.select<ex::Entity>().all());
  for (const auto& r : rows) {
    if (!r.session_dir.empty()) continue;
    const AgentInfo* d = agent_by_row_name(r.name);
    if (!d || d->session_dir.empty()) continue;
    ex::ActiveModel am;
    am.set_unchanged<ex::Column::id>(r.id);
    am.set<ex::Column::session_dir>(std::string(d->session_dir));
    // updated_at keeps its value, so a row without one is skipped by the table's trigger: it
    // keeps its empty folder and the other rows are still filled.
    auto u = db.update(am);
    if (!u && u.error().kind != DbErrorKind::record_not_updated) return unexpected(std::move(u).error());
  }
  return {};
}

}  // namespace zub::db
