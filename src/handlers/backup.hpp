// The backup routes: database copies (status, on-demand backup, automatic-backup settings,
// downloads, delete) and the YAML backup document (export, export of chosen todos, import,
// merge). Plain functions over the backup services; thread-safe; they block on file work.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "handlers/app_state.hpp"
#include "http/app_error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "models/backup_document.hpp"
#include "backup/backup.hpp"
#include "backup/backup_transfer.hpp"

namespace zub::handlers {

// The body of DELETE /xyz/backup/database/file.
struct DeleteBackupRequest {
  std::string filename;

  bool operator==(const DeleteBackupRequest&) const = default;
};

// The query of GET /xyz/backup/database/file.
struct DownloadBackupQuery {
  std::string filename;

  bool operator==(const DownloadBackupQuery&) const = default;
};

// Reads the query string (without "?"): `filename` once, percent-decoded, invalid UTF-8
// replaced by U+FFFD; other names ignored. The error is the text put after "Failed to
// deserialize query string: " ("missing field `filename`", "duplicate field `filename`").
Expected<DownloadBackupQuery, std::string> parse_download_backup_query(std::string_view query);

namespace backup {

// GET /xyz/backup/database/status.
Expected<::zub::backup::BackupStatus, http::AppError> get_database_backup_status();
// POST /xyz/backup/database/trigger: "备份成功: {path}".
Expected<std::string, http::AppError> trigger_local_backup(const AppState& state);
// PUT /xyz/backup/database/auto: saves the three settings to the file and copies them into the
// in-memory configuration under its write lock, so that a later save of that copy keeps them.
Expected<std::string, http::AppError> update_auto_backup(const AppState& state,
                                                         const ::zub::backup::UpdateAutoBackupRequest& body);
// GET /xyz/backup/database/download: a consistent copy of the open database as an attachment.
http::Response download_database(const AppState& state);
// GET /xyz/backup/database/file: one file of the backups folder as an attachment.
http::Response download_backup_file(const DownloadBackupQuery& query);
// DELETE /xyz/backup/database/file: "已删除".
Expected<std::string, http::AppError> delete_backup_file(const DeleteBackupRequest& body);

// GET /xyz/backup/export and POST /xyz/backup/export-selected: the YAML document, not enveloped.
http::Response export_backup(const AppState& state);
http::Response export_selected(const AppState& state, const ::zub::backup::ExportSelectedRequest& body);
// POST /xyz/backup/import (the body as bytes) and POST /xyz/backup/merge.
Expected<std::string, http::AppError> import_backup(const AppState& state, std::string_view body);
Expected<std::string, http::AppError> merge_backup(const AppState& state, const MergeRequest& body);

}  // namespace backup

void add_backup_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers

template <>
struct zub::json::Describe<zub::handlers::DeleteBackupRequest> {
  using T = zub::handlers::DeleteBackupRequest;
  static constexpr std::string_view name = "DeleteBackupRequest";
  static constexpr auto fields = std::make_tuple(field("filename", &T::filename));
};
