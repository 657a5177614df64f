// The backup document: the portable form of the user's tags and todos, written and read as
// YAML, and the merge body, read from JSON. Plain values that own their texts and lists;
// the functions are stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "models/status.hpp"

namespace zub {

// The format version every written document carries.
inline constexpr std::string_view kBackupFormatVersion = "1.0";

struct TagBackup {
  std::string name;
  std::string color;

  bool operator==(const TagBackup&) const = default;
};

struct TodoBackup {
  std::string title;
  std::string prompt;  // empty when the todo has none
  TodoStatus status = TodoStatus::pending;
  std::optional<std::string> executor;
  bool scheduler_enabled = false;
  std::optional<std::string> scheduler_config;
  std::vector<std::string> tag_names;
  std::optional<std::string> workspace;
  std::optional<std::string> worktree;  // equal to workspace when the todo's worktree flag is set

  bool operator==(const TodoBackup&) const = default;
};

struct BackupData {
  std::string version;
  std::string created_at;
  std::vector<TagBackup> tags;
  std::vector<TodoBackup> todos;

  bool operator==(const BackupData&) const = default;
};

struct MergeRequest {
  std::vector<TagBackup> tags;
  std::vector<TodoBackup> todos;

  bool operator==(const MergeRequest&) const = default;
};

// The YAML text of a document; the error is the YAML writer's.
Expected<std::string, std::string> encode_backup_yaml(const BackupData& data);

// Reads a YAML document. Anchors, aliases and nesting deeper than 64 levels are refused.
// The error is one text: "todos[2].status: unknown variant `x`, expected ... at line 9 column 11".
Expected<BackupData, std::string> decode_backup_yaml(std::string_view text);

// Reads the merge body from JSON text, with the JSON codec's rules and error texts.
Expected<MergeRequest, json::Error> decode_merge_request(std::string_view text);

}  // namespace zub

template <>
struct zub::json::Describe<zub::TagBackup> {
  using T = zub::TagBackup;
  static constexpr std::string_view name = "TagBackup";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("color", &T::color));
};

template <>
struct zub::json::Describe<zub::TodoBackup> {
  using T = zub::TodoBackup;
  static constexpr std::string_view name = "TodoBackup";
  static constexpr auto fields =
      std::make_tuple(field("title", &T::title), field("prompt", &T::prompt), field("status", &T::status),
                      field("executor", &T::executor), field("scheduler_enabled", &T::scheduler_enabled),
                      field("scheduler_config", &T::scheduler_config), field("tag_names", &T::tag_names),
                      field("workspace", &T::workspace), field("worktree", &T::worktree));
};

template <>
struct zub::json::Describe<zub::BackupData> {
  using T = zub::BackupData;
  static constexpr std::string_view name = "BackupData";
  static constexpr auto fields = std::make_tuple(field("version", &T::version), field("created_at", &T::created_at),
                                                 field("tags", &T::tags), field("todos", &T::todos));
};

template <>
struct zub::json::Describe<zub::MergeRequest> {
  using T = zub::MergeRequest;
  static constexpr std::string_view name = "MergeRequest";
  static constexpr auto fields = std::make_tuple(field("tags", &T::tags), field("todos", &T::todos));
};
