// The settings file "~/.zub/config.yaml": its record `Config` with the per-agent program paths
// and the chat slash-command rules, its defaults, loading, path normalising and saving.
// Records are plain values. `Config::load` and `Config::save` may be called from any thread;
// saves within the process are serialised, and every save replaces the file atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/home_dir.hpp"
#include "common/json_codec.hpp"
#include "models/executor_paths.hpp"

namespace zub {

// A chat command ("/deploy") and the todo it runs; disabled rules never match.
struct SlashCommandRule {
  std::string slash_command;
  std::int64_t todo_id = 0;
  bool enabled = false;

  bool operator==(const SlashCommandRule&) const = default;
};

struct Config {
  std::uint16_t port = 8088;
  std::string host = "127.0.0.1";  // the listen address; loopback unless the user opens it up
  std::string db_path = "~/.zub/data.db";
  std::string log_level = "INFO";
  ExecutorPaths executors;  // read from the file, never written back
  bool auto_backup_enabled = false;
  std::string auto_backup_cron = "0 0 3 * * *";
  std::uint64_t auto_backup_max_files = 30;
  std::vector<SlashCommandRule> slash_command_rules;
  std::optional<std::int64_t> default_response_todo_id;
  std::uint64_t history_message_max_age_secs = 600;
  // Executions that may run at once (0: no bound); none: the server's default. Kept in the file
  // only when set there.
  std::optional<std::uint64_t> max_running_executions;
  // true: the threads that read and parse the agents' output run at the lowest CPU priority, so
  // on a machine busier than its cores API answers and the writes of logs and run ends get the
  // CPU first. Meant for a server that leads its own session (a service, setsid) where the kernel
  // groups sessions: elsewhere those threads also yield to every other program. Agents keep the
  // server's own priority either way. None or false: every thread at the server's own priority.
  // Kept in the file only when set there; read at start-up.
  std::optional<bool> lower_output_priority;

  static Config defaults() { return {}; }

  // <home>/.zub/config.yaml, with "." in place of the home folder when none can be found.
  static std::string config_path();

  // Never fails: a missing file is created with the defaults; a file that cannot be read or
  // parsed gives one warning line on standard error and the defaults, and is left as it is.
  // The result is normalised.
  static Config load();

  // Writes the record (without `executors`) over the file through a unique temporary file in
  // the same folder. The error is "Failed to create config dir: ...", "Failed to serialize
  // config: ...", "Failed to write temp config: ..." or "Failed to rename config: ...";
  // after a failure the previous file is unchanged. Does not normalise.
  Expected<void, std::string> save() const;

  // Applies normalize_single_path to db_path and to the eight executor paths.
  void normalize_paths();

  // "~..." and relative paths with a folder part are taken from the home folder; absolute
  // paths, bare names and "" are kept, as is everything when no home folder can be found.
  static std::string normalize_single_path(std::string_view path);

  // "http://localhost:{port}".
  std::string server_url() const;

  bool operator==(const Config&) const = default;
};

}  // namespace zub

template <>
struct zub::json::Describe<zub::SlashCommandRule> {
  using T = zub::SlashCommandRule;
  static constexpr std::string_view name = "SlashCommandRule";
  static constexpr auto fields = std::make_tuple(field("slash_command", &T::slash_command),
                                                 field("todo_id", &T::todo_id), field("enabled", &T::enabled));
};
