/*
 * Walks the arguments left to right against a tree of command specs and ends either in nested
 * matches or in a ParseExit that carries a status and the text to print. parse_args makes one
 * Parser per call; its parse_command calls itself for a subcommand, and the pieces share a cursor
 * into the arguments, the path of commands entered and the set of options already used. Help,
 * version and usage errors all travel as the error side of Expected, so they unwind through the
 * nested calls by the same early returns. Required arguments and defaults are settled after a
 * command's last argument. The builders and the typed getters at the end serve the callers on
 * either side of a parse.
 */
#include "cli/arg_parser.hpp"

#include <algorithm>

#include "models/requests.hpp"

namespace zub::cli {
namespace arg_parser_impl {

// Text for the `help` row that help() adds itself, since parse_command handles that word without a
// CommandSpec for it.
constexpr std::string_view kHelpCommandText = "Print this message or the help of the given subcommand(s)";

// Counts declared options only: the built-in -h and -V do not make "[OPTIONS]" appear in a usage
// line.
bool has_options(const CommandSpec& c) {
  return std::any_of(c.args.begin(), c.args.end(), [](const ArgSpec& a) { return !a.positional; });
}

// "--prompt <PROMPT>", "--running", "<ID>", "[TITLE]"
std::string arg_display(const ArgSpec& a) {
  if (a.positional) return a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
  // The long name is preferred; an option with just a short one shows as "-p <PORT>".
  std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (!a.flag) s += " <" + a.value_name + ">";
  return s;
}

// Ends with the built-in "help", so the separator after the last declared name is never left
// hanging.
std::string subcommand_names(const CommandSpec& c) {
  std::string s;
  for (const auto& sub : c.subcommands) s += sub.name + ", ";
  return s + "help";
}

// The left text brings its own indentation, which therefore counts towards the column width.
struct Row {
  std::string left;
  std::string right;  // may hold several lines
};

// Rows of one help section, the right column aligned.
std::string render_rows(const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  std::string out;
  for (const auto& r : rows) {
    out += r.left;
    if (r.right.empty()) {
      out += '\n';
      continue;
    }
    // Pads to the widest left text plus two: with a width of 12, a left text of 8 gets 6 spaces.
    out += std::string(width - r.left.size() + 2, ' ');
    std::size_t start = 0;
    while (true) {
      std::size_t nl = r.right.find('\n', start);
      out.append(r.right, start, nl == std::string::npos ? std::string::npos : nl - start);
      out += '\n';
      if (nl == std::string::npos) break;
      start = nl + 1;
      // A further line of the same row starts under the right column, so it is indented by the
      // full width plus the gap.
      out += std::string(width + 2, ' ');
    }
  }
  return out;
}

// Appends the default and the choices to the help text; the result may hold line breaks, which
// render_rows aligns.
std::string option_help(const ArgSpec& a) {
  std::string h = a.help;
  if (a.default_value) h += " [default: " + *a.default_value + "]";
  if (!a.choices.empty()) {
    // One choice with a help text is enough to switch the whole list to one line per choice;
    // otherwise the names go on the same line.
    bool described = std::any_of(a.choices.begin(), a.choices.end(), [](const auto& c) { return !c.help.empty(); });
    if (described) {
      h += "\nPossible values:";
      for (const auto& c : a.choices) h += "\n- " + c.name + (c.help.empty() ? "" : ": " + c.help);
    } else {
      h += " [possible values: ";
      for (std::size_t i = 0; i < a.choices.size(); ++i) h += (i ? ", " : "") + a.choices[i].name;
      h += "]";
    }
  }
  return h;
}

// Good for one run: the cursor and the path are not wound back after an error. It keeps pointers
// into the spec tree, which must stay unchanged and alive until run returns.
class Parser {
 public:
  // Keeps a reference to `args`, so the vector must outlive the parser.
  Parser(const std::vector<std::string>& args) : args_(args) {
    if (!args.empty()) {
      // "/usr/bin/tool" gives "tool". No arguments, or a path ending in a slash, leave the name
      // empty, and run then takes the root command's name.
      std::string_view p = args[0];
      auto slash = p.rfind('/');
      bin_ = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    }
  }

  Expected<Matches, ParseExit> run(const CommandSpec& root) {
    if (bin_.empty()) bin_ = root.name;
    // Index 0 is the program path, so parsing starts behind it.
    pos_ = 1;
    return parse_command(root);
  }

 private:
  // The root is path_[0] and is shown under the program's file name, so the spec names start at
  // index 1.
  std::string path_text() const {
    std::string s = bin_;
    for (std::size_t i = 1; i < path_.size(); ++i) s += " " + path_[i]->name;
    return s;
  }

  // The command words come from path_, not from `c`, so `c` must be the last command on the path
  // or the line would mix two commands.
  std::string usage(const CommandSpec& c) const {
    std::string s = path_text();
    if (has_options(c)) s += " [OPTIONS]";
    for (const auto& a : c.args) {
      if (a.positional) s += " " + arg_display(a);
    }
    if (!c.subcommands.empty()) s += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return s;
  }

  // Sections come out in a fixed order, and those without rows are left out; Options always has at
  // least the -h row.
  std::string help(const CommandSpec& c) const {
    std::string out;
    if (!c.about.empty()) out += c.about + "\n\n";
    out += "Usage: " + usage(c) + "\n";
    if (!c.subcommands.empty()) {
      std::vector<Row> rows;
      for (const auto& sub : c.subcommands) rows.push_back({"  " + sub.name, sub.about});
      rows.push_back({"  help", std::string(kHelpCommandText)});
      out += "\nCommands:\n" + render_rows(rows);
    }
    std::vector<Row> positionals;
    std::vector<Row> options;
    for (const auto& a : c.args) {
      if (a.positional) {
        positionals.push_back({"  " + arg_display(a), option_help(a)});
        continue;
      }
      // "  -p, " and the six blanks are equally wide, so long names line up whether or not there
      // is a short one.
      std::string left =
          a.short_name ? std::string("  -") + a.short_name + (a.long_name.empty() ? "" : ", ") : std::string("      ");
      if (!a.long_name.empty()) left += "--" + a.long_name;
      if (!a.flag) left += " <" + a.value_name + ">";
      options.push_back({left, option_help(a)});
    }
    options.push_back({"  -h, --help", "Print help"});
    if (!c.version.empty()) options.push_back({"  -V, --version", "Print version"});
    if (!positionals.empty()) out += "\nArguments:\n" + render_rows(positionals);
    out += "\nOptions:\n" + render_rows(options);
    return out;
  }

  // Usage errors have status 2 and text for standard error only; the message is followed by the
  // usage of the command where parsing stopped.
  Unexpected<ParseExit> error(const CommandSpec& c, const std::string& message) const {
    return unexpected(
        ParseExit{2, "", "error: " + message + "\n\nUsage: " + usage(c) + "\n\nFor more information, try '--help'.\n"});
  }

  // Help is returned as an error value with status 0, which stops the parse like a real error
  // while still reporting success.
  Unexpected<ParseExit> show_help(const CommandSpec& c) const { return unexpected(ParseExit{0, help(c), ""}); }

  // The test for an empty long name matters for a token such as "--=x", whose name part is empty:
  // it must not match an option that has just a short name.
  static const ArgSpec* find_long(const CommandSpec& c, std::string_view name) {
    for (const auto& a : c.args) {
      if (!a.positional && !a.long_name.empty() && a.long_name == name) return &a;
    }
    return nullptr;
  }

  static const ArgSpec* find_short(const CommandSpec& c, char name) {
    for (const auto& a : c.args) {
      if (!a.positional && a.short_name == name) return &a;
    }
    return nullptr;
  }

  static const CommandSpec* find_sub(const CommandSpec& c, std::string_view name) {
    for (const auto& s : c.subcommands) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }

  // A lone "-" is an ordinary value. "-5" counts as an option, so a negative number must be
  // attached ("--n=-5") or come after "--".
  static bool looks_like_option(const std::string& tok) { return tok.size() > 1 && tok[0] == '-'; }

  // Returns the error text, or nothing when the value is accepted; the callers turn the text into
  // a ParseExit.
  std::optional<std::string> check_value(const ArgSpec& a, const std::string& value) const {
    switch (a.kind) {
      case ValueKind::text:
        return std::nullopt;
      case ValueKind::i64: {
        auto v = parse_decimal_i64(value);
        if (!v) return "invalid value '" + value + "' for '" + arg_display(a) + "': " + v.error();
        return std::nullopt;
      }
      case ValueKind::u16: {
        auto v = parse_decimal_i64(value);
        if (!v) return "invalid value '" + value + "' for '" + arg_display(a) + "': " + v.error();
        // The value is parsed as 64-bit first, so 70000 gets this range message rather than a
        // parse error.
        if (*v < 0 || *v > 65535) {
          return "invalid value '" + value + "' for '" + arg_display(a) + "': " + value + " is not in 0..=65535";
        }
        return std::nullopt;
      }
      case ValueKind::choice: {
        for (const auto& c : a.choices) {
          if (c.name == value) return std::nullopt;
        }
        std::string names;
        for (std::size_t i = 0; i < a.choices.size(); ++i) names += (i ? ", " : "") + a.choices[i].name;
        return "invalid value '" + value + "' for '" + arg_display(a) + "'\n  [possible values: " + names + "]";
      }
    }
    return std::nullopt;
  }

  // Takes the value of an option (attached, or the next argument) or sets a flag.
  std::optional<Unexpected<ParseExit>> take(const CommandSpec& c, Matches& m, const ArgSpec& a,
                                            const std::optional<std::string>& attached) {
    // Keyed by the spec's address, so the short and the long form of one option count as the same
    // argument, and a repeated flag is refused too.
    if (!seen_.insert(&a).second) {
      return error(c, "the argument '" + arg_display(a) + "' cannot be used multiple times");
    }
    if (a.flag) {
      if (attached) {
        return error(c,
                     "unexpected value '" + *attached + "' for '" + arg_display(a) + "' found; no more were expected");
      }
      m.flags.insert(a.id);
      return std::nullopt;
    }
    std::string value;
    if (attached) {
      value = *attached;
    } else {
      // A following token that looks like an option, "--" included, is not taken as the value, so
      // a forgotten value is reported here instead of swallowing the next option.
      if (pos_ >= args_.size() || looks_like_option(args_[pos_])) {
        return error(c, "a value is required for '" + arg_display(a) + "' but none was supplied");
      }
      value = args_[pos_++];
    }
    // Checked before it is stored, so a refused value never reaches the matches.
    if (auto e = check_value(a, value)) return error(c, *e);
    m.values[a.id] = value;
    return std::nullopt;
  }

  // Gives a tip for tokens such as "-5" or "-1.5", where a dash is followed by digits and dots
  // only; otherwise an empty string.
  static std::string numeric_tip(const std::string& tok) {
    bool numeric = tok.size() > 1 && std::all_of(tok.begin() + 1, tok.end(),
                                                 [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; });
    return numeric ? "\n\n  tip: to pass '" + tok + "' as a value, use '-- " + tok + "'" : "";
  }

  // `help` as a subcommand: the remaining arguments name the command whose help is printed.
  Expected<Matches, ParseExit> help_subcommand(const CommandSpec& c) {
    const CommandSpec* target = &c;
    while (pos_ < args_.size()) {
      const std::string& name = args_[pos_++];
      const CommandSpec* sub = find_sub(*target, name);
      if (!sub) return error(*target, "unrecognized subcommand '" + name + "'");
      // Extending the path as each name is found makes the usage line show the full command; an
      // unknown name is reported against the last command that was found.
      path_.push_back(sub);
      target = sub;
    }
    return show_help(*target);
  }

  // What `--version` prints for a command that has one.
  static Unexpected<ParseExit> show_version(const CommandSpec& c) {
    return unexpected(ParseExit{0, c.name + " " + c.version + "\n", ""});
  }

  // "--name" or "--name=value" (already taken off the arguments).
  std::optional<Unexpected<ParseExit>> take_long(const CommandSpec& c, Matches& m, const std::string& tok) {
    // Splits at the first '=', so "--name=a=b" has the value "a=b", and "--name=" has an empty
    // value, which differs from none.
    std::size_t eq = tok.find('=');
    std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = tok.substr(eq + 1);
    const ArgSpec* a = find_long(c, name);
    if (!a) {
      // Tried after the lookup, so a command may declare its own `help` or `version` option; with
      // an attached value neither built-in applies.
      if (name == "help" && !attached) return show_help(c);
      if (name == "version" && !attached && !c.version.empty()) return show_version(c);
      return error(c, "unexpected argument '" + tok + "' found");
    }
    return take(c, m, *a, attached);
  }

  // "-abc", "-ovalue", "-o=value" (already taken off the arguments): flags in a row, ended by
  // the first option that takes a value, with the rest of the token as that value.
  std::optional<Unexpected<ParseExit>> take_short(const CommandSpec& c, Matches& m, const std::string& tok) {
    for (std::size_t i = 1; i < tok.size(); ++i) {
      char ch = tok[i];
      const ArgSpec* a = find_short(c, ch);
      if (!a) {
        if (ch == 'h') return show_help(c);
        if (ch == 'V' && !c.version.empty()) return show_version(c);
        return error(c, "unexpected argument '-" + std::string(1, ch) + "' found" + numeric_tip(tok));
      }
      std::optional<std::string> attached;
      if (a->flag) {
        // In "-v=x" the "x" is passed on so that take can refuse it with a proper message;
        // otherwise '=' would be looked up as the next short name.
        if (i + 1 < tok.size() && tok[i + 1] == '=') attached = tok.substr(i + 2);
        if (auto e = take(c, m, *a, attached)) return e;
        continue;
      }
      // "-ofile" and "-o=file" both give "file"; a bare "-o" leaves this unset and take reads the
      // next argument.
      if (i + 1 < tok.size()) attached = tok[i + 1] == '=' ? tok.substr(i + 2) : tok.substr(i + 1);
      return take(c, m, *a, attached);
    }
    return std::nullopt;
  }

  // After the last argument of a command: its subcommand, required positionals and defaults.
  std::optional<Unexpected<ParseExit>> finish(const CommandSpec& c, Matches& m,
                                              const std::vector<const ArgSpec*>& positionals, std::size_t start) {
    // An unmoved cursor means nothing followed the command, which earns its whole help; if
    // anything was read, a short error names the subcommands instead.
    if (!c.subcommands.empty() && !m.sub && c.subcommand_required) {
      if (pos_ == start) return unexpected(ParseExit{2, "", help(c)});
      return error(c, "'" + path_text() + "' requires a subcommand but one was not provided\n  [subcommands: " +
                          subcommand_names(c) + "]");
    }
    // Missing arguments are collected first so that one error lists them together.
    std::string missing;
    for (const ArgSpec* a : positionals) {
      if (a->required && !m.values.count(a->id)) missing += "\n  " + arg_display(*a);
    }
    if (!missing.empty()) return error(c, "the following required arguments were not provided:" + missing);
    // Runs after the required check, so a default does not satisfy a required positional. Defaults
    // skip check_value, so the spec must supply one that fits the kind.
    for (const auto& a : c.args) {
      if (a.default_value && !m.values.count(a.id)) m.values[a.id] = *a.default_value;
    }
    return std::nullopt;
  }

  // Parses one command from the cursor on, calling itself for a subcommand. The path entry is
  // removed on success alone; after an error the parse is over and the text already built.
  Expected<Matches, ParseExit> parse_command(const CommandSpec& c) {
    path_.push_back(&c);
    // Each command tracks its own options; clearing is fine for the parent, which reads no more
    // options once a subcommand has been entered.
    seen_.clear();
    Matches m;
    m.name = c.name;
    const std::size_t start = pos_;
    std::vector<const ArgSpec*> positionals;
    for (const auto& a : c.args) {
      if (a.positional) positionals.push_back(&a);
    }
    std::size_t next_positional = 0;
    bool only_positional = false;

    while (pos_ < args_.size()) {
      const std::string tok = args_[pos_];
      // The first "--" is dropped and ends option and subcommand matching; a second one is then an
      // ordinary positional value.
      if (!only_positional && tok == "--") {
        only_positional = true;
        ++pos_;
        continue;
      }
      if (!only_positional && looks_like_option(tok)) {
        ++pos_;
        const bool is_long = tok.size() > 2 && tok.compare(0, 2, "--") == 0;
        if (auto e = is_long ? take_long(c, m, tok) : take_short(c, m, tok)) return *e;
        continue;
      }
      // In a command with subcommands the first bare word must name one; its own positionals can
      // be filled only after "--".
      if (!c.subcommands.empty() && !only_positional) {
        ++pos_;
        // Tested before the lookup, so a declared subcommand named "help" would not be reached.
        if (tok == "help") return help_subcommand(c);
        const CommandSpec* sub = find_sub(c, tok);
        if (!sub) return error(c, "unrecognized subcommand '" + tok + "'");
        auto parsed = parse_command(*sub);
        // A nested help request or error passes up unchanged, skipping the parent's own checks.
        if (!parsed) return parsed;
        m.sub = std::make_shared<const Matches>(std::move(*parsed));
        break;  // the subcommand took every remaining argument
      }
      if (next_positional >= positionals.size()) return error(c, "unexpected argument '" + tok + "' found");
      ++pos_;
      const ArgSpec& a = *positionals[next_positional++];
      if (auto e = check_value(a, tok)) return error(c, *e);
      m.values[a.id] = tok;
    }

    if (auto e = finish(c, m, positionals, start)) return *e;
    // Restores the path before the parent's finish runs, so that an error there shows the parent's
    // usage and not the subcommand's.
    path_.pop_back();
    return m;
  }

  const std::vector<std::string>& args_;
  std::string bin_;
  // Index of the next argument to read, shared by the nested commands.
  std::size_t pos_ = 1;
  std::vector<const CommandSpec*> path_;
  std::set<const ArgSpec*> seen_;
};

}  // namespace arg_parser_impl

// Makes an argument that takes a value; choices and a default are set on the result by the caller.
ArgSpec option(std::string id, char short_name, std::string long_name, std::string value_name, std::string help,
               ValueKind kind) {
  ArgSpec a;
  a.id = std::move(id);
  a.short_name = short_name;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.kind = kind;
  return a;
}

ArgSpec flag(std::string id, char short_name, std::string long_name, std::string help) {
  ArgSpec a;
  a.id = std::move(id);
  a.flag = true;
  a.short_name = short_name;
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

ArgSpec positional(std::string id, std::string value_name, bool required, std::string help, ValueKind kind) {
  ArgSpec a;
  a.id = std::move(id);
  a.positional = true;
  a.value_name = std::move(value_name);
  a.required = required;
  a.help = std::move(help);
  a.kind = kind;
  return a;
}

// Empty when the argument was neither given nor defaulted, which differs from an empty text.
std::optional<std::string> Matches::text(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// Parses the stored text again, so an id whose text is not a number gives nothing rather than an
// error.
std::optional<std::int64_t> Matches::i64(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  auto v = parse_decimal_i64(it->second);
  if (!v) return std::nullopt;
  return *v;
}

// The range is tested again because the id may be declared as i64: 70000 gives nothing instead of
// wrapping to 4464.
std::optional<std::uint16_t> Matches::u16(const std::string& id) const {
  auto v = i64(id);
  if (!v || *v < 0 || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

Expected<Matches, ParseExit> parse_args(const CommandSpec& root, const std::vector<std::string>& args) {
  return arg_parser_impl::Parser(args).run(root);
}

}  // namespace zub::cli
