/*
 * Reads and writes YAML through libyaml. On the way in, EventReader copies parser events into
 * Event values, Loader builds a tree of shared nodes from them by recursion, and load turns the
 * Error that Loader throws into a returned one. Scalars stay text in the tree; the syntax
 * predicates tell what a plain word would mean, both for describe and for the choice of quotes in
 * text_style. On the way out, Emitter passes events to libyaml and remembers the first failure,
 * which comes to light in finish, the call that also hands over the text.
 */
#include "common/yaml.hpp"

#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>
#include <yaml.h>

#include "common/json.hpp"

namespace zub::yaml {
namespace yaml_impl {

Mark to_mark(const yaml_mark_t& m) { return Mark{m.index, m.line, m.column}; }

ScalarStyle to_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_PLAIN_SCALAR_STYLE:
      return ScalarStyle::plain;
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::folded;
    default:
      return ScalarStyle::any;
  }
}

yaml_scalar_style_t from_style(ScalarStyle s) {
  switch (s) {
    case ScalarStyle::plain:
      return YAML_PLAIN_SCALAR_STYLE;
    case ScalarStyle::single_quoted:
      return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::double_quoted:
      return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::literal:
      return YAML_LITERAL_SCALAR_STYLE;
    case ScalarStyle::folded:
      return YAML_FOLDED_SCALAR_STYLE;
    case ScalarStyle::any:
      break;
  }
  // Leaves the choice of style to libyaml.
  return YAML_ANY_SCALAR_STYLE;
}

std::string c_text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty run does not count, so a lone "+" or "-" is no integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_binary(char c) { return c == '0' || c == '1'; }

bool is_bool_word(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// The empty text counts because a key with nothing after it yields an empty plain scalar.
bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Integer syntax: optional sign, then decimal digits or a 0x, 0o or 0b form.
bool integer_syntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // The length test asks for at least one character after the prefix; a bare "0x" falls to the
  // decimal test and fails on the x.
  if (s.size() > 2 && s[0] == '0') {
    if (s[1] == 'x') return all_of(s.substr(2), is_hex);
    if (s[1] == 'o') return all_of(s.substr(2), is_octal);
    if (s[1] == 'b') return all_of(s.substr(2), is_binary);
  }
  // Leading zeros pass here although parse_integer refuses them, so plain_is_ambiguous holds for
  // "007".
  return all_of(s, is_digit);
}

// Float syntax: [+-]? (digits ('.' digits*)? | '.' digits) ([eE] [+-]? digits)?, or the
// .inf (optionally signed) and .nan spellings.
bool float_syntax(std::string_view s) {
  // Tested before the sign is removed, so "-.nan" is not a float, whereas "-.inf" is.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // "1." and ".5" pass; a lone "." has no digit on either side.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Left-over characters make it no number: "1.2.3" stops at the second dot, index 3 of 5.
  return i == s.size();
}

// Words that YAML 1.1 readers take for booleans beyond true and false, and its two special keys.
bool is_yaml11_word(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no", "No",
                                                "NO", "on", "On",  "ON",  "off", "Off", "OFF", "=",  "<<"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool is_digit_or_underscore(char c) { return is_digit(c) || c == '_'; }
bool is_hex_or_underscore(char c) { return is_hex(c) || c == '_'; }
bool is_binary_or_underscore(char c) { return is_binary(c) || c == '_'; }

// YAML 1.1 numbers: integers with underscores (also 0x and 0b forms), sexagesimal integers and
// floats (12:30, 1:20:30.5), and floats with underscores.
bool yaml11_number_syntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), is_hex_or_underscore);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b') return all_of(s.substr(2), is_binary_or_underscore);
  std::size_t i = 0;
  while (i < s.size() && is_digit_or_underscore(s[i])) ++i;
  const bool leading_digit = !s.empty() && is_digit(s[0]);
  // "1_000" is accepted here; "_1" and the empty text are not, as they do not begin with a digit.
  if (i == s.size()) return leading_digit;
  if (s[i] == ':') {  // base 60: digits(:[0-5]?[0-9])+ then an optional fraction
    if (!leading_digit) return false;
    while (i < s.size() && s[i] == ':') {
      std::size_t start = ++i;
      while (i < s.size() && is_digit(s[i])) ++i;
      // Every group after a colon has one or two digits and stays below 60. In "12:30" the group
      // starts with 3 and passes; "12:75" fails because 7 is above 5.
      if (i == start || i - start > 2 || (i - start == 2 && s[start] > '5')) return false;
    }
    if (i == s.size()) return true;
    if (s[i] != '.') return false;
    // The fraction may be empty, so "1:20." matches as well.
    return i + 1 == s.size() || all_of(s.substr(i + 1), is_digit_or_underscore);
  }
  if (s[i] != '.') return false;
  // Text before the dot must begin with a digit, which rules out "_1.5"; ".5" has nothing before
  // the dot and goes on.
  if (i > 0 && !leading_digit) return false;
  const std::size_t before_fraction = ++i;
  while (i < s.size() && is_digit_or_underscore(s[i])) ++i;
  if (before_fraction == 1 && i == 1) return false;  // "." alone, or "." before no digit
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// A YAML 1.1 date or date-time: YYYY-M-D (one or two digits each), optionally followed by "T",
// "t" or blanks and a time that starts with a digit.
bool yaml11_timestamp_syntax(std::string_view s) {
  std::size_t i = 0;
  // Takes up to `max` digits and moves `i` past them, even when there are too few and the answer
  // is false.
  auto digits = [&](std::size_t min, std::size_t max) {
    std::size_t start = i;
    while (i < s.size() && i - start < max && is_digit(s[i])) ++i;
    return i - start >= min;
  };
  // The bounds test comes before s[i++], which both reads the hyphen and steps over it.
  // "12024-1-1" fails here: four digits are taken and the next character is a 4.
  if (!digits(4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2)) return false;
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  // The rest of the time is not examined. "2024-1-5 3 apples" therefore matches too, which merely
  // makes text_style quote it.
  return i < s.size() && is_digit(s[i]);
}

// The emitter's output callback; `data` is the string given to yaml_emitter_set_output. Returning
// 1 reports success, and 0 would make libyaml fail the write.
int write_to_string(void* data, unsigned char* buffer, std::size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

}  // namespace yaml_impl

// ---------------------------------------------------------------------------------------------
// Error

void Error::place_at(const Mark& mark) {
  if (mark.index == 0) {
    line = column = 0;
    return;
  }
  // libyaml counts lines and columns from 0, people from 1.
  line = mark.line + 1;
  column = mark.column + 1;
}

std::string Error::to_string() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (line != 0) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

// ---------------------------------------------------------------------------------------------
// EventReader

struct EventReader::State {
  // libyaml stores the parser's own address as the data of its string reader, so the parser must
  // not move. Keeping State on the heap gives it a fixed address.
  yaml_parser_t parser;
  bool finished = false;
  // The first parse error. It is returned again on later calls, and the parser is not run after
  // it.
  std::optional<Error> failure;
};

EventReader::EventReader(std::string_view text) : state_(std::make_unique<State>()) {
  yaml_parser_initialize(&state_->parser);
  // The bytes are not copied: `text` must stay alive and unchanged for as long as events are read.
  yaml_parser_set_input_string(&state_->parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

EventReader::~EventReader() { yaml_parser_delete(&state_->parser); }

// Pulls one event from libyaml and copies it into an Event that owns its strings. Once the end of
// the stream has been delivered, a further call yields an error without a position.
Expected<Event, Error> EventReader::next() {
  State& s = *state_;
  if (s.failure) return unexpected(*s.failure);
  if (s.finished) {
    Error e;
    e.message = "no more events";
    return unexpected(e);
  }
  yaml_event_t ev;
  if (!yaml_parser_parse(&s.parser, &ev)) {
    Error e;
    const yaml_parser_t& p = s.parser;
    e.message = p.problem ? p.problem : "unknown YAML error";
    // Reader errors concern the input's bytes or encoding, and for them the parser's current mark
    // is used. The other errors carry a mark of their own in problem_mark.
    if (p.error == YAML_READER_ERROR) {
      // -1 means that there is no offending value; a value of 255 is added as ": #FF".
      if (p.problem_value != -1) e.message += fmt::format(": #{:X}", p.problem_value);
      e.place_at(yaml_impl::to_mark(p.mark));
    } else {
      if (p.context) e.message += fmt::format(" ({})", p.context);
      e.place_at(yaml_impl::to_mark(p.problem_mark));
    }
    s.failure = e;
    return unexpected(e);
  }
  Event out;
  out.start = yaml_impl::to_mark(ev.start_mark);
  out.end = yaml_impl::to_mark(ev.end_mark);
  switch (ev.type) {
    case YAML_STREAM_START_EVENT:
      out.type = EventType::stream_start;
      break;
    case YAML_STREAM_END_EVENT:
      out.type = EventType::stream_end;
      s.finished = true;
      break;
    case YAML_DOCUMENT_START_EVENT:
      out.type = EventType::document_start;
      break;
    case YAML_DOCUMENT_END_EVENT:
      out.type = EventType::document_end;
      break;
    case YAML_ALIAS_EVENT:
      out.type = EventType::alias;
      out.anchor = yaml_impl::c_text(ev.data.alias.anchor);
      break;
    case YAML_SCALAR_EVENT:
      out.type = EventType::scalar;
      out.anchor = yaml_impl::c_text(ev.data.scalar.anchor);
      out.tag = yaml_impl::c_text(ev.data.scalar.tag);
      // The length is passed on because a double-quoted scalar may contain a zero byte, where a C
      // string would end.
      out.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
      out.style = yaml_impl::to_style(ev.data.scalar.style);
      break;
    case YAML_SEQUENCE_START_EVENT:
      out.type = EventType::sequence_start;
      out.anchor = yaml_impl::c_text(ev.data.sequence_start.anchor);
      out.tag = yaml_impl::c_text(ev.data.sequence_start.tag);
      out.flow = ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      break;
    case YAML_SEQUENCE_END_EVENT:
      out.type = EventType::sequence_end;
      break;
    case YAML_MAPPING_START_EVENT:
      out.type = EventType::mapping_start;
      out.anchor = yaml_impl::c_text(ev.data.mapping_start.anchor);
      out.tag = yaml_impl::c_text(ev.data.mapping_start.tag);
      out.flow = ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      break;
    case YAML_MAPPING_END_EVENT:
      out.type = EventType::mapping_end;
      break;
    // libyaml hands out this empty event when it has nothing more to parse, so it is treated as
    // the end of the stream.
    case YAML_NO_EVENT:
      out.type = EventType::stream_end;
      s.finished = true;
      break;
  }
  // Frees the strings libyaml allocated for the event; everything needed was copied above.
  yaml_event_delete(&ev);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Node tree

bool Node::is_null() const { return untagged_plain() && yaml_impl::is_null_word(value); }

namespace yaml_impl {

// Builds the tree by recursive descent, one call of node per YAML node. An instance serves for one
// document() call, since that reads its events to the end. Errors travel as thrown Error values,
// which spares the recursion a check after each step; load catches them.
class Loader {
 public:
  Loader(std::string_view text, const LoadOptions& options) : reader_(text), options_(options) {}

  NodePtr document() {
    Event e = next();
    if (e.type != EventType::stream_start) fail("expected the start of the stream", e.start);
    e = next();
    if (e.type == EventType::stream_end) {
      // Input without a document, such as an empty text or nothing but comments, becomes an empty
      // plain scalar, the form a null value has.
      auto empty = std::make_shared<Node>();
      empty->style = ScalarStyle::plain;
      return empty;
    }
    NodePtr root = node(next(), 0);
    Event end = next();
    if (end.type != EventType::document_end) fail("expected the end of the document", end.start);
    // Reading past the document is what reveals a second one, which is refused instead of being
    // silently dropped. It also brings up syntax errors that follow the first document.
    Event after = next();
    if (after.type == EventType::document_start) {
      fail("deserializing from YAML containing more than one document is not supported", after.start);
    }
    if (after.type != EventType::stream_end) fail("expected the end of the stream", after.start);
    return root;
  }

 private:
  Event next() {
    auto e = reader_.next();
    if (!e) throw std::move(e).error();
    return std::move(*e);
  }

  [[noreturn]] void fail(std::string message, const Mark& at) {
    Error e;
    e.message = std::move(message);
    e.place_at(at);
    throw e;
  }

  // Takes an event already read and consumes the rest of that node, up to and including its end
  // event. The caller's next event is then the one after the node.
  NodePtr node(Event e, std::size_t depth) {
    if (e.type == EventType::alias) {
      if (!options_.allow_anchors) fail("anchors and aliases are not allowed", e.start);
      auto it = anchors_.find(e.anchor);
      if (it == anchors_.end()) fail("unknown anchor `" + e.anchor + "`", e.start);
      // The alias shares the anchored node and is no copy: a change made through one place in the
      // tree shows in the other.
      return it->second;
    }
    if (!e.anchor.empty() && !options_.allow_anchors) fail("anchors and aliases are not allowed", e.start);
    auto n = std::make_shared<Node>();
    n->tag = e.tag;
    n->start = e.start;
    switch (e.type) {
      case EventType::scalar:
        n->kind = NodeKind::scalar;
        n->value = std::move(e.value);
        n->style = e.style;
        break;
      case EventType::sequence_start:
      case EventType::mapping_start: {
        // Only collections count as levels, and the outermost is level 1. With max_depth 2, [[1]]
        // loads, while [[[1]]] fails at the third bracket, where depth is 2 and 2 + 1 exceeds the
        // limit.
        if (depth + 1 > options_.max_depth) {
          fail(fmt::format("nesting deeper than {} levels is not allowed", options_.max_depth), e.start);
        }
        bool mapping = e.type == EventType::mapping_start;
        n->kind = mapping ? NodeKind::mapping : NodeKind::sequence;
        EventType end = mapping ? EventType::mapping_end : EventType::sequence_end;
        for (Event item = next(); item.type != end; item = next()) {
          NodePtr child = node(std::move(item), depth + 1);
          if (mapping) {
            // libyaml delivers a mapping as key, value, key, value, so the value must be read
            // right after its key. Entries keep the order of the text, and repeated keys are all
            // kept; a key may itself be a collection.
            NodePtr value = node(next(), depth + 1);
            n->entries.emplace_back(std::move(child), std::move(value));
          } else {
            n->items.push_back(std::move(child));
          }
        }
        break;
      }
      default:
        fail("unexpected event", e.start);
    }
    // An anchor becomes usable once its node is complete, so a node can never contain itself.
    if (!e.anchor.empty()) anchors_[e.anchor] = n;
    return n;
  }

  EventReader reader_;
  LoadOptions options_;
  // Finished nodes by anchor name. A name used again replaces the earlier entry, so an alias gets
  // the node most recently completed under that name, while earlier aliases keep theirs.
  std::unordered_map<std::string, NodePtr> anchors_;
};

}  // namespace yaml_impl

// Only Error becomes a returned value; other exceptions, such as a failed allocation, pass through
// to the caller.
Expected<NodePtr, Error> load(std::string_view text, const LoadOptions& options) {
  try {
    yaml_impl::Loader loader(text, options);
    return loader.document();
  } catch (Error& e) {
    return unexpected(std::move(e));
  }
}

// Names the node as its reader would see it, for use in messages. Quoted and tagged scalars skip
// the guesses and are described as strings, so a quoted "true" is a string and a plain one a
// boolean.
std::string describe(const Node& node) {
  switch (node.kind) {
    case NodeKind::sequence:
      return "sequence";
    case NodeKind::mapping:
      return "map";
    case NodeKind::scalar:
      break;
  }
  if (node.untagged_plain()) {
    const std::string& v = node.value;
    if (yaml_impl::is_null_word(v)) return "unit value";
    if (yaml_impl::is_bool_word(v)) return fmt::format("boolean `{}`", v[0] == 't' || v[0] == 'T' ? "true" : "false");
    // Must come before the float test, because plain digits such as 12 also satisfy float_syntax.
    // A decimal number too large for parse_integer goes on to that test and is described as a
    // float.
    if (auto n = parse_integer(v)) {
      return n->negative ? fmt::format("integer `-{}`", n->magnitude) : fmt::format("integer `{}`", n->magnitude);
    }
    if (yaml_impl::float_syntax(v)) {
      if (v.find("nan") != std::string::npos || v.find("NaN") != std::string::npos ||
          v.find("NAN") != std::string::npos) {
        return "floating point `NaN`";
      }
      // Among the accepted float spellings, only the infinities contain an i.
      if (v.find_first_of("iI") != std::string::npos)
        return v[0] == '-' ? "floating point `-inf`" : "floating point `inf`";
      return fmt::format("floating point `{}`", json::format_f64(std::strtod(v.c_str(), nullptr)));
    }
  }
  return "string " + json::debug_quote(node.value);
}

// Reads the sign, then the base, then the digits, and keeps sign and magnitude apart so that the
// whole unsigned 64-bit range fits. "-0x1F" gives negative with magnitude 1 * 16 + 15 = 31. Text
// that is no integer, or one out of range, gives nullopt.
std::optional<ParsedInteger> parse_integer(std::string_view text) {
  ParsedInteger out;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    return std::nullopt;  // a digit run with a leading zero is a string
  }
  // Reached with nothing left for the empty text and for a lone sign.
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    // 99 is above all three bases, so other characters are refused by the test below, as is an 8
    // in an octal number.
    int d = yaml_impl::is_digit(c)   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    if (d >= base) return std::nullopt;
    // Checks before multiplying, since afterwards the overflow would have wrapped unseen. In base
    // 10 with value 1844674407370955161, the digit 5 still fits and gives UINT64_MAX; the digit 6
    // does not.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // A magnitude of exactly 2^63 is allowed, being the lowest signed 64-bit value.
  if (out.negative && value > (std::uint64_t{1} << 63)) return std::nullopt;
  out.magnitude = value;
  return out;
}

// True when some reader, of YAML 1.1 or later, could take the unquoted text for something other
// than a string: "no", "12:30" and "2024-1-5" all count. A new syntax that must be quoted belongs
// in this list.
bool plain_is_ambiguous(std::string_view text) {
  return yaml_impl::is_null_word(text) || yaml_impl::is_bool_word(text) || yaml_impl::integer_syntax(text) ||
         yaml_impl::float_syntax(text) || yaml_impl::is_yaml11_word(text) || yaml_impl::yaml11_number_syntax(text) ||
         yaml_impl::yaml11_timestamp_syntax(text);
}

// The order of the tests matters: a text with both a carriage return and a line feed must be
// double-quoted, so the special breaks are looked for first. After that "a\nb" becomes a literal
// block, "no" is single-quoted and "abc" stays plain.
ScalarStyle text_style(std::string_view text) {
  // Breaks other than the line feed would not come back unchanged from a literal block.
  if (text.find('\r') != std::string_view::npos || text.find("\xC2\x85") != std::string_view::npos ||
      text.find("\xE2\x80\xA8") != std::string_view::npos || text.find("\xE2\x80\xA9") != std::string_view::npos) {
    return ScalarStyle::double_quoted;
  }
  if (text.find('\n') != std::string_view::npos) return ScalarStyle::literal;
  if (plain_is_ambiguous(text)) return ScalarStyle::single_quoted;
  // Plain is a request: libyaml itself falls back to quotes where the text would not read back as
  // a plain scalar, as with "a: b".
  return ScalarStyle::plain;
}

// ---------------------------------------------------------------------------------------------
// Emitter

struct Emitter::State {
  yaml_emitter_t emitter;
  // libyaml holds a pointer to this string, so like the emitter it needs the fixed address that
  // the heap gives State.
  std::string out;
  // The first failure; emit ignores events once it is set.
  std::string error;
  bool finished = false;

  // Passes one event on, or records why it could not. `created` is the result of the initialize
  // call that filled `ev`; when it is false there is nothing to free. Otherwise the event is
  // either deleted here or handed to yaml_emitter_emit, which takes it over even when it fails.
  void emit(yaml_event_t& ev, bool created, const char* why = "out of memory") {
    if (!created) {
      if (error.empty()) error = why;
      return;
    }
    if (!error.empty() || finished) {
      yaml_event_delete(&ev);
      // Reached without an earlier error only after finish.
      if (error.empty()) error = "the document is already finished";
      return;
    }
    if (!yaml_emitter_emit(&emitter, &ev)) {
      error = emitter.problem ? emitter.problem : "unknown YAML emitter error";
    }
  }
};

Emitter::Emitter() : state_(std::make_unique<State>()) {
  State& s = *state_;
  yaml_emitter_initialize(&s.emitter);
  yaml_emitter_set_output(&s.emitter, yaml_impl::write_to_string, &s.out);
  // Writes printable characters beyond ASCII as they are instead of as escapes.
  yaml_emitter_set_unicode(&s.emitter, 1);
  // A negative width means no limit, so long texts are not folded over several lines.
  yaml_emitter_set_width(&s.emitter, -1);
  yaml_event_t ev;
  // The stream and document must be opened before any content. A failure here is kept in `error`
  // and reported by finish.
  s.emit(ev, yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING));
  // The final 1 marks the start as implicit, which leaves out the "---" line.
  s.emit(ev, yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1));
}

Emitter::~Emitter() { yaml_emitter_delete(&state_->emitter); }

void Emitter::scalar(std::string_view value, ScalarStyle style) {
  yaml_event_t ev;
  // The two 1s let the tag be left out for both plain and quoted forms. libyaml copies the text
  // and does not write to it, so casting away const is sound and `value` need not outlive the
  // call.
  bool ok = yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                         reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data())),
                                         static_cast<int>(value.size()), 1, 1, yaml_impl::from_style(style));
  // libyaml refuses a scalar only when its text is not valid UTF-8 (or memory runs out).
  state_->emit(ev, ok, "a text is not valid UTF-8");
}

// The caller then emits each key followed by its value, and closes with end_mapping.
void Emitter::begin_mapping() {
  yaml_event_t ev;
  state_->emit(ev, yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE));
}

void Emitter::end_mapping() {
  yaml_event_t ev;
  state_->emit(ev, yaml_mapping_end_event_initialize(&ev));
}

// Flow style writes the items between brackets, as in [a, b]; block style gives each its own line
// with a dash.
void Emitter::begin_sequence(bool flow) {
  yaml_event_t ev;
  state_->emit(ev, yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1,
                                                        flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE));
}

void Emitter::end_sequence() {
  yaml_event_t ev;
  state_->emit(ev, yaml_sequence_end_event_initialize(&ev));
}

// Closes the document and the stream, then hands over the text or the first error. The text is
// moved out, so this is the last useful call: a second one returns the error that the document is
// already finished.
Expected<std::string, std::string> Emitter::finish() {
  State& s = *state_;
  yaml_event_t ev;
  s.emit(ev, yaml_document_end_event_initialize(&ev, 1));
  s.emit(ev, yaml_stream_end_event_initialize(&ev));
  // Pushes what libyaml still buffers into `out`, which has to happen before the text is moved.
  if (s.error.empty() && !yaml_emitter_flush(&s.emitter)) {
    s.error = s.emitter.problem ? s.emitter.problem : "unknown YAML emitter error";
  }
  // Set after the two closing events, because emit refuses events once it is true.
  s.finished = true;
  if (!s.error.empty()) return unexpected(s.error);
  return std::move(s.out);
}

}  // namespace zub::yaml
