// What a skill's "SKILL.md" says about the skill: the small metadata block at its head (front
// matter) with the heading and body-line fallbacks for name and description. Pure function;
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::skills {

struct SkillHeader {
  std::string name;         // empty when neither the front matter nor a "# " heading names it
  std::string description;  // empty when none is found
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::vector<std::string> keywords;

  bool operator==(const SkillHeader&) const = default;
};

// Reads the front matter between a first line "---" and the next line "---" (keys in the first
// column, lower case, colon right behind the key; double quotes around values dropped;
// "keywords:" starts a list of "  - item" lines that a blank line ends), then fills an empty
// name from the first "# " heading and an empty description from the first body line after
// two "---" lines (at most 200 characters). An unclosed block counts as none.
SkillHeader parse_skill_header(std::string_view text);

}  // namespace zub::skills
