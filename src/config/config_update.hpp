// The configuration as the HTTP API exchanges it: the JSON form of `Config` (ten keys, never
// the executor paths) and the update request of PUT "/xyz/config" with its application.
// Plain values; the functions are stateless, callers guard the shared record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "config/config.hpp"

namespace zub {

// Every field optional; a missing or null one leaves the setting as it is.
struct UpdateConfigRequest {
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  std::optional<std::string> db_path;
  std::optional<std::string> log_level;
  std::optional<std::vector<SlashCommandRule>> slash_command_rules;  // replaces the whole list
  std::optional<std::int64_t> default_response_todo_id;
  std::optional<std::uint64_t> history_message_max_age_secs;

  bool operator==(const UpdateConfigRequest&) const = default;

  // Sets the present fields in declaration order, then normalises the paths.
  void apply_to(Config& config) const;
};

// What the update route does under its write lock: apply_to, then Config::save. On failure the
// error is "Failed to save config: ..." and the record keeps the applied changes.
Expected<void, std::string> apply_config_update(Config& config, const UpdateConfigRequest& request);

}  // namespace zub

template <>
struct zub::json::Describe<zub::Config> {
  using T = zub::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::make_tuple(
      field("port", &T::port), field("host", &T::host), field("db_path", &T::db_path),
      field("log_level", &T::log_level), field("auto_backup_enabled", &T::auto_backup_enabled),
      field("auto_backup_cron", &T::auto_backup_cron), field("auto_backup_max_files", &T::auto_backup_max_files),
      field("slash_command_rules", &T::slash_command_rules),
      field("default_response_todo_id", &T::default_response_todo_id),
      field("history_message_max_age_secs", &T::history_message_max_age_secs));
};

template <>
struct zub::json::Describe<zub::UpdateConfigRequest> {
  using T = zub::UpdateConfigRequest;
  static constexpr std::string_view name = "UpdateConfigRequest";
  static constexpr auto fields =
      std::make_tuple(field("port", &T::port), field("host", &T::host), field("db_path", &T::db_path),
                      field("log_level", &T::log_level), field("slash_command_rules", &T::slash_command_rules),
                      field("default_response_todo_id", &T::default_response_todo_id),
                      field("history_message_max_age_secs", &T::history_message_max_age_secs));
};
