// A small table-driven command-line parser: a declared tree of commands with options, flags
// and positional arguments; it parses, checks typed values and renders help and usage texts.
// Plain values, not thread-safe; every result owns its texts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace zub::cli {

// How a value is checked while parsing.
enum class ValueKind {
  text,    // any text, unchecked
  i64,     // decimal signed 64-bit integer
  u16,     // decimal integer from 0 to 65535
  choice,  // one of `choices`, exact text
};

struct PossibleValue {
  std::string name;
  std::string help;  // may be empty
};

struct ArgSpec {
  std::string id;
  bool positional = false;
  bool flag = false;  // takes no value
  char short_name = 0;
  std::string long_name;
  std::string value_name;  // shown as <VALUE>
  ValueKind kind = ValueKind::text;
  std::vector<PossibleValue> choices;
  std::optional<std::string> default_value;
  bool required = false;
  std::string help;
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  // A subcommand must be given; given with nothing after it, the command's help goes to
  // standard error with status 2.
  bool subcommand_required = false;
  std::string version;  // non-empty on the top level: -V/--version prints "{name} {version}"

  CommandSpec& add(ArgSpec arg) {
    args.push_back(std::move(arg));
    return *this;
  }
  CommandSpec& add(CommandSpec sub) {
    subcommands.push_back(std::move(sub));
    return *this;
  }
};

// Builders for the three kinds of arguments.
ArgSpec option(std::string id, char short_name, std::string long_name, std::string value_name, std::string help,
               ValueKind kind = ValueKind::text);
ArgSpec flag(std::string id, char short_name, std::string long_name, std::string help);
ArgSpec positional(std::string id, std::string value_name, bool required, std::string help,
                   ValueKind kind = ValueKind::text);

// What one command of the path matched. Values are those given or defaulted; they have been
// checked against their kind, so the typed getters cannot fail for a declared id.
struct Matches {
  std::string name;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::shared_ptr<const Matches> sub;  // the chosen subcommand, if any

  std::optional<std::string> text(const std::string& id) const;
  bool flag(const std::string& id) const { return flags.count(id) != 0; }
  std::optional<std::int64_t> i64(const std::string& id) const;
  std::optional<std::uint16_t> u16(const std::string& id) const;
};

// The parser ended the process's work: help or version (status 0, text for standard output),
// or a usage error or a bare command that needs a subcommand (status 2, text for standard
// error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` holds the process's arguments, the program path first (its file name is used in the
// usage lines).
Expected<Matches, ParseExit> parse_args(const CommandSpec& root, const std::vector<std::string>& args);

// Decimal integer over the whole argument: an optional sign, then digits only. The error is
// the reason shown in a usage error.
Expected<std::int64_t, std::string> parse_decimal_i64(std::string_view text);

}  // namespace zub::cli
