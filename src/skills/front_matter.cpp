/*
 * Extracts a SkillHeader from SKILL.md text by matching line prefixes, not by full YAML parsing.
 * parse_skill_header splits the text, passes the lines of a closed leading block to
 * read_front_matter, then searches all lines again for a name or description that is still empty.
 */
#include "skills/front_matter.hpp"

#include "skills/skill_text.hpp"

namespace zub::skills {

namespace front_matter_impl {

bool starts_with(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

std::string value_after(std::string_view line, std::size_t key_length) {
  return std::string(strip_double_quotes(trim_unicode(line.substr(key_length))));
}

void read_front_matter(const std::vector<std::string_view>& lines, std::size_t end, SkillHeader& out) {
  bool keyword_list = false;
  for (std::size_t i = 1; i < end; ++i) {
    const std::string_view line = lines[i];
    if (starts_with(line, "name:")) {
      out.name = value_after(line, 5);
    } else if (starts_with(line, "description:")) {
      const std::string_view rest = trim_unicode(line.substr(12));
      // A leading > or | announces YAML block text, whose lines are not collected; the description
      // is left unset so that the body-line fallback can fill it.
      if (rest.empty() || (rest.front() != '>' && rest.front() != '|')) {
        out.description = std::string(strip_double_quotes(rest));
      }
    } else if (starts_with(line, "version:")) {
      out.version = value_after(line, 8);
    } else if (starts_with(line, "author:")) {
      out.author = value_after(line, 7);
    } else if (starts_with(line, "license:")) {
      out.license = value_after(line, 8);
    } else if (line.find("keywords:") != std::string_view::npos) {
      // Matches anywhere in the line, so an indented key counts, but items on this same line are
      // not read. Other keys in between do not end the list.
      keyword_list = true;
    } else if (trim_unicode(line).empty()) {
      keyword_list = false;
    } else if (keyword_list && starts_with(line, "  - ")) {
      out.keywords.emplace_back(strip_double_quotes(line.substr(4)));
    }
  }
}

}  // namespace front_matter_impl

SkillHeader parse_skill_header(std::string_view text) {
  using namespace front_matter_impl;
  SkillHeader out;
  const auto lines = split_lines(text);

  if (!lines.empty() && trim_unicode(lines[0]) == "---") {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (trim_unicode(lines[i]) == "---") {
        read_front_matter(lines, i, out);
        break;
      }
    }
  }

  if (out.name.empty()) {
    for (const auto line : lines) {
      if (starts_with(line, "# ")) {
        out.name = std::string(trim_unicode(line.substr(2)));
        break;
      }
    }
  }

  if (out.description.empty()) {
    // With the lines "---", "name: x", "---", "# T", "Does y", rules is 2 from the third line on,
    // the heading is skipped and "Does y" is taken. Fewer than two rules leave the description
    // empty.
    int rules = 0;
    for (const auto line : lines) {
      const std::string_view trimmed = trim_unicode(line);
      if (trimmed == "---") {
        ++rules;
        continue;
      }
      if (rules >= 2 && !trimmed.empty() && line.front() != '#') {
        out.description = std::string(first_chars(trimmed, 200));
        break;
      }
    }
  }
  return out;
}

}  // namespace zub::skills
