/*
 * Connects the backup routes to the backup services and turns their outcomes into HTTP answers. A
 * route lambda reads its body or query, calls the matching function in namespace backup, and that
 * function maps a BackupFailure through to_app_error. The database-copy functions run inside
 * guarded, which also turns exceptions into errors; the YAML export, import and merge call their
 * services directly. Downloads and exports build a finished response themselves, while the
 * functions that return an Expected are passed through http::respond by their route. Two
 * operations also touch shared state: new automatic-backup settings are copied into the in-memory
 * configuration, and an import ends the engine's runs.
 */
#include "handlers/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "common/file_read.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "db/backup.hpp"
#include "engine/executor_service.hpp"
#include "http/body.hpp"

namespace zub::handlers {

namespace handlers_backup_impl {

using http::AppError;
namespace svc = ::zub::backup;

// The failure's message reaches the error for bad_request and internal but is dropped for
// not_found. The internal case breaks out to the last return, which also serves any value outside
// the enumerators.
AppError to_app_error(const svc::BackupFailure& f) {
  switch (f.kind) {
    case svc::BackupFailure::Kind::bad_request:
      return AppError::BadRequest(f.message);
    case svc::BackupFailure::Kind::not_found:
      return AppError::NotFound();
    case svc::BackupFailure::Kind::internal:
      break;
  }
  return AppError::Internal(f.message);
}

// Runs file work; a failure that escapes it is answered as the end of a task that did not
// complete.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // The result of f must be an Expected that accepts an AppError as its error, because the catch
  // branch returns one through the same type. Exceptions not derived from std::exception pass
  // through.
  try {
    return f();
  } catch (const std::exception& e) {
    return unexpected(AppError::Internal(std::string("Task join error: ") + e.what()));
  }
}

// The whole content of a backup file, never through a symbolic link; the error is the reason
// (EISDIR for a folder, ELOOP for a link).
Expected<std::string, std::string> read_backup_file(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the folder neither blocks the open nor gets read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // O_NOFOLLOW refuses a link only as the last component of the path; links among the parent
  // folders are still followed.
  if (fd.get() < 0) return unexpected(os_error_text(errno));
  struct stat st {};
  // The check is made on the open descriptor and not on the path, so the file examined is the one
  // read even if the name is replaced in the meantime.
  if (::fstat(fd.get(), &st) != 0) return unexpected(os_error_text(errno));
  // Opening a folder read-only succeeds, so the folder error has to be produced here from EISDIR.
  if (S_ISDIR(st.st_mode)) return unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return unexpected(std::string("not a regular file"));
  auto bytes = read_fd_to_end(fd.get());
  if (!bytes) return unexpected(os_error_text(bytes.error()));
  return std::move(*bytes);
}

// 200 with the bytes as an attachment under `disposition`.
http::Response attachment(std::string bytes, std::string disposition) {
  auto resp = http::Response::with_body(200, "application/octet-stream", std::move(bytes));
  resp.headers.set("Content-Disposition", std::move(disposition));
  return resp;
}

// The YAML text is sent as the whole body; a failure becomes the converted error's response
// instead.
http::Response yaml_reply(Expected<std::string, svc::BackupFailure> text) {
  if (!text) return to_app_error(text.error()).into_response();
  return http::Response::with_body(200, "application/x-yaml; charset=utf-8", std::move(*text));
}

// Changes only the error type: the text moves through untouched, which lets a service result be
// returned as a handler result.
Expected<std::string, AppError> text_reply(Expected<std::string, svc::BackupFailure> text) {
  if (!text) return unexpected(to_app_error(text.error()));
  return std::move(*text);
}

}  // namespace handlers_backup_impl

Expected<DownloadBackupQuery, std::string> parse_download_backup_query(std::string_view query) {
  std::optional<std::string> filename;
  for (auto& [name, value] : http::parse_query(query)) {
    if (name != "filename") continue;
    // Tests presence, not content: with "filename=a&filename=b" the second pair is refused, and it
    // would be refused with equal values too. Pairs with other names were skipped above, so
    // repeating those does no harm.
    if (filename) return unexpected(std::string("duplicate field `filename`"));
    filename = decode_utf8_lossy(value);
  }
  if (!filename) return unexpected(std::string("missing field `filename`"));
  return DownloadBackupQuery{std::move(*filename)};
}

namespace backup {

using http::AppError;
using namespace handlers_backup_impl;

Expected<svc::BackupStatus, AppError> get_database_backup_status() {
  return guarded([]() -> Expected<svc::BackupStatus, AppError> { return svc::backup_status(); });
}

Expected<std::string, AppError> trigger_local_backup(const AppState& state) {
  return guarded([&] { return text_reply(svc::trigger_backup(*state.db)); });
}

Expected<std::string, AppError> update_auto_backup(const AppState& state, const svc::UpdateAutoBackupRequest& body) {
  // Under the configuration's write lock, so that a save of the in-memory copy cannot come
  // between this save and the copy of its values.
  return state.config->write_with([&](Config& memory) -> Expected<std::string, AppError> {
    // A failed save returns here, before any assignment, so the in-memory values stay as they
    // were. The values copied below are those the service reports as saved, not those of the
    // request.
    ZUB_ASSIGN_OR_RETURN(auto saved, svc::update_auto_backup_settings(body).transform_error(to_app_error));
    memory.auto_backup_enabled = saved.auto_backup_enabled;
    memory.auto_backup_cron = saved.auto_backup_cron;
    memory.auto_backup_max_files = saved.auto_backup_max_files;
    return std::string("自动备份配置已更新");
  });
}

http::Response download_database(const AppState& state) {
  auto reply = guarded([&]() -> Expected<http::Response, AppError> {
    ZUB_ASSIGN_OR_RETURN(auto bytes, svc::read_database_snapshot(*state.db).transform_error(to_app_error));
    // The download name is derived from the current time, taken after the snapshot has been read.
    ZUB_ASSIGN_OR_RETURN(auto disposition,
                         svc::content_disposition(svc::database_download_name(std::chrono::system_clock::now()))
                             .transform_error(to_app_error));
    return attachment(std::move(bytes), std::move(disposition));
  });
  // Both outcomes end as a response here, so the route returns the result without http::respond.
  return reply ? std::move(*reply) : reply.error().into_response();
}

http::Response download_backup_file(const DownloadBackupQuery& query) {
  auto reply = guarded([&]() -> Expected<http::Response, AppError> {
    // The header is built from the requested name before the path is resolved, so a name refused
    // by either step is answered before any file is opened.
    ZUB_ASSIGN_OR_RETURN(auto disposition, svc::content_disposition(query.filename).transform_error(to_app_error));
    ZUB_ASSIGN_OR_RETURN(auto path, svc::resolve_backup_file(query.filename).transform_error(to_app_error));
    auto bytes = read_backup_file(path.string());
    // Any open or read failure is answered as Internal, including a file that vanishes after its
    // path was resolved; NotFound can come only from the steps above.
    if (!bytes) return unexpected(AppError::Internal("Failed to read backup file: " + bytes.error()));
    return attachment(std::move(*bytes), std::move(disposition));
  });
  return reply ? std::move(*reply) : reply.error().into_response();
}

Expected<std::string, AppError> delete_backup_file(const DeleteBackupRequest& body) {
  return guarded([&]() -> Expected<std::string, AppError> {
    ZUB_ASSIGN_OR_RETURN(auto path, svc::resolve_backup_file(body.filename).transform_error(to_app_error));
    // unlink, not a removal that would also take an empty folder: the empty name designates
    // the backups folder itself, which is never deleted.
    if (::unlink(path.c_str()) != 0) {
      // A file removed by someone else after the path was resolved also ends here, as Internal
      // with the system's error text.
      return unexpected(AppError::Internal("Failed to delete: " + os_error_text(errno)));
    }
    return std::string("已删除");
  });
}

http::Response export_backup(const AppState& state) { return yaml_reply(svc::export_all_yaml(*state.db)); }

http::Response export_selected(const AppState& state, const svc::ExportSelectedRequest& body) {
  return yaml_reply(svc::export_selected_yaml(*state.db, body.todo_ids));
}

Expected<std::string, AppError> import_backup(const AppState& state, std::string_view body) {
  // The result is kept, not returned at once, because the runs may be ended only after a
  // successful import; a failed one leaves them going. With no engine handle that step is skipped.
  auto imported = svc::import_backup_yaml(*state.db, body);
  // The import removed every todo with its execution records: runs still going write for no
  // record, so their agents are ended now and their places freed.
  if (imported && state.engine) state.engine->end_runs_without_record();
  return text_reply(std::move(imported));
}

Expected<std::string, AppError> merge_backup(const AppState& state, const MergeRequest& body) {
  return text_reply(svc::merge_backup_entries(*state.db, body));
}

}  // namespace backup

// Lambdas that need the state capture a copy of it, which shares the same services, so they do not
// depend on the caller's reference staying alive. The status and single-file routes use no state
// and capture none.
void add_backup_routes(http::Router& router, const AppState& state) {
  namespace svc = ::zub::backup;
  router.get("/xyz/backup/export", [state](http::Request&) { return backup::export_backup(state); });
  router.post("/xyz/backup/export-selected", [state](http::Request& req) {
    auto body = http::PlainJson<svc::ExportSelectedRequest>::from_request(req);
    // The error is already a complete response, so it is returned as it stands; the service is not
    // called for a body that cannot be read.
    if (!body) return std::move(body).error();
    return backup::export_selected(state, body->value);
  });
  router.post("/xyz/backup/import", [state](http::Request& req) {
    // The import document is YAML, so the body is taken as raw bytes instead of being decoded as
    // JSON.
    auto body = http::RawBody::from_request(req);
    if (!body) return std::move(body).error();
    return http::respond(backup::import_backup(state, body->bytes));
  });
  router.post("/xyz/backup/merge", [state](http::Request& req) {
    auto body = http::PlainJson<MergeRequest>::from_request(req);
    if (!body) return std::move(body).error();
    return http::respond(backup::merge_backup(state, body->value));
  });
  router.get("/xyz/backup/database/download", [state](http::Request&) { return backup::download_database(state); });
  router.get("/xyz/backup/database/status",
             [](http::Request&) { return http::respond(backup::get_database_backup_status()); });
  router.post("/xyz/backup/database/trigger",
              [state](http::Request&) { return http::respond(backup::trigger_local_backup(state)); });
  router.put("/xyz/backup/database/auto", [state](http::Request& req) {
    auto body = http::PlainJson<svc::UpdateAutoBackupRequest>::from_request(req);
    if (!body) return std::move(body).error();
    return http::respond(backup::update_auto_backup(state, body->value));
  });
  router.get("/xyz/backup/database/file", [](http::Request& req) {
    auto query = parse_download_backup_query(req.query);
    // The parser yields only the reason, such as "missing field `filename`"; query_rejection makes
    // the response from it.
    if (!query) return http::query_rejection(query.error());
    return backup::download_backup_file(*query);
  });
  router.del("/xyz/backup/database/file", [](http::Request& req) {
    // Unlike the GET on the same path, which takes the file name from the query string, the
    // deletion reads it from a JSON body.
    auto body = http::PlainJson<DeleteBackupRequest>::from_request(req);
    if (!body) return std::move(body).error();
    return http::respond(backup::delete_backup_file(body->value));
  });
}

}  // namespace zub::handlers
