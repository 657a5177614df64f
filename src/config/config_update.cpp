/*
 * Merges a partial settings request into the in-memory record, normalises its paths, then writes
 * the record to disk and passes back a prefixed error if that write fails.
 */
#include "config/config_update.hpp"

namespace zub {

void UpdateConfigRequest::apply_to(Config& config) const {
  if (port) config.port = *port;
  if (host) config.host = *host;
  if (db_path) config.db_path = *db_path;
  if (log_level) config.log_level = *log_level;
  if (slash_command_rules) config.slash_command_rules = *slash_command_rules;
  // An absent value means keep, so this can replace the id but not return it to none.
  if (default_response_todo_id) config.default_response_todo_id = *default_response_todo_id;
  if (history_message_max_age_secs) config.history_message_max_age_secs = *history_message_max_age_secs;
  config.normalize_paths();
}

Expected<void, std::string> apply_config_update(Config& config, const UpdateConfigRequest& request) {
  request.apply_to(config);
  if (auto saved = config.save(); !saved) return unexpected("Failed to save config: " + saved.error());
  return {};
}

}  // namespace zub
