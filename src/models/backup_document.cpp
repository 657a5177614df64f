/*
 * Converts backups to and from YAML, and merge bodies from JSON, by handing each to its codec;
 * only the YAML reader sets limits of its own and flattens its error to one text.
 */
#include "models/backup_document.hpp"

#include "common/yaml_codec.hpp"

namespace zub {

Expected<std::string, std::string> encode_backup_yaml(const BackupData& data) { return yaml::encode(data); }

Expected<BackupData, std::string> decode_backup_yaml(std::string_view text) {
  // Imported documents come from outside: no alias expansion, bounded nesting.
  yaml::LoadOptions options;
  options.allow_anchors = false;
  options.max_depth = 64;
  auto data = yaml::decode<BackupData>(text, options);
  if (!data) return unexpected(data.error().to_string());
  return std::move(*data);
}

Expected<MergeRequest, json::Error> decode_merge_request(std::string_view text) {
  return json::decode<MergeRequest>(text);
}

}  // namespace zub
