/*
 * Stands in for database operations by failing them: every call ignores its arguments, touches no
 * database and returns the same error.
 */
#include "server/interim_data_ops.hpp"

namespace zub::server::interim {

namespace interim_data_ops_impl {

// Built anew for each call, so the callers share the text but no error object.
db::DbError missing() { return db::DbError::custom("not available in this build"); }

}  // namespace interim_data_ops_impl

Expected<std::uint64_t, db::DbError> cleanup_orphan_execution_records(db::Database&) {
  return unexpected(interim_data_ops_impl::missing());
}
// Nothing is written before the error is returned, so a failed call leaves the database unchanged.
Expected<void, db::DbError> migrate_from_config(db::Database&, const ExecutorPaths&) {
  return unexpected(interim_data_ops_impl::missing());
}
Expected<void, db::DbError> seed_default_executors(db::Database&) {
  return unexpected(interim_data_ops_impl::missing());
}
Expected<void, db::DbError> backfill_session_dir(db::Database&) { return unexpected(interim_data_ops_impl::missing()); }
Expected<std::vector<ExecutorConfig>, db::DbError> get_enabled_executors(db::Database&) {
  return unexpected(interim_data_ops_impl::missing());
}
// The outer result holds the error, which differs from a success with an empty optional; check it
// before looking at the optional.
Expected<std::optional<Todo>, db::DbError> get_todo(db::Database&, std::int64_t) {
  return unexpected(interim_data_ops_impl::missing());
}
Expected<std::optional<ExecutionRecord>, db::DbError> get_execution_record_by_task_id(db::Database&,
                                                                                      const std::string&) {
  return unexpected(interim_data_ops_impl::missing());
}

}  // namespace zub::server::interim
