// A thin layer over libyaml: an event reader with marks and scalar styles, a loader that
// builds a small node tree from one document, and an emitter with explicit scalar styles.
// No class is thread-safe; each instance belongs to one caller. Loaded trees are immutable and
// owned by the shared pointers that hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"

namespace zub::yaml {

enum class ScalarStyle { any, plain, single_quoted, double_quoted, literal, folded };

// A place in the text; all three counts start at 0 and count characters.
struct Mark {
  std::size_t index = 0;
  std::size_t line = 0;
  std::size_t column = 0;
};

// A reading failure: "path: message at line L column C". The path is left out when empty,
// the position when `line` is 0 (positions are stored counted from 1).
struct Error {
  std::string message;
  std::string path;
  std::size_t line = 0;
  std::size_t column = 0;

  // Sets line and column from a mark, leaving them 0 for the very first character.
  void place_at(const Mark& mark);
  std::string to_string() const;
};

enum class EventType {
  stream_start,
  stream_end,
  document_start,
  document_end,
  alias,
  scalar,
  sequence_start,
  sequence_end,
  mapping_start,
  mapping_end,
};

struct Event {
  EventType type = EventType::stream_start;
  std::string anchor;  // the anchor defined on a node, or the name an alias refers to
  std::string tag;
  std::string value;  // scalar text
  ScalarStyle style = ScalarStyle::any;
  bool flow = false;  // sequence or mapping written in flow style
  Mark start;
  Mark end;
};

// Pulls the events of a text one by one. The text must outlive the reader.
class EventReader {
 public:
  explicit EventReader(std::string_view text);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event; after stream_end or a failure every call fails again.
  Expected<Event, Error> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class NodeKind { scalar, sequence, mapping };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  NodeKind kind = NodeKind::scalar;
  std::string value;  // scalar text
  std::string tag;
  ScalarStyle style = ScalarStyle::plain;
  Mark start;
  std::vector<NodePtr> items;                        // sequence
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // mapping, in text order

  // A plain scalar without a tag: the only kind a reader may take for null, a boolean or a number.
  bool untagged_plain() const { return kind == NodeKind::scalar && style == ScalarStyle::plain && tag.empty(); }
  // Plain "", "~", "null", "Null" or "NULL".
  bool is_null() const;
  // Plain and empty: "no value".
  bool is_empty_value() const { return untagged_plain() && value.empty(); }
};

struct LoadOptions {
  bool allow_anchors = true;    // when false, any anchor or alias fails the load
  std::size_t max_depth = 128;  // sequences and mappings nested deeper fail the load
};

// Loads a text holding at most one document. A text with no document at all gives an empty
// plain scalar at the start of the text; a second document fails. Aliases share the node of
// their anchor.
Expected<NodePtr, Error> load(std::string_view text, const LoadOptions& options = {});

// What a plain scalar would be taken for by a YAML reader, as error messages describe it:
// "unit value", "boolean `true`", "integer `5`", "floating point `1.5`", otherwise
// `string "..."`; "sequence" and "map" for collections.
std::string describe(const Node& node);

// A plain integer as our readers take one: an optional sign, then decimal digits (a run of
// two or more starting with 0 is not an integer) or a 0x, 0o or 0b form. Nothing when the text
// is no integer or its value does not fit in 64 bits (signed, for a negative one).
struct ParsedInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
std::optional<ParsedInteger> parse_integer(std::string_view text);

// True for texts that a YAML reader (1.2 or 1.1) would resolve to something other than a string
// if they stood plain: "", null words, booleans (also yes, no, on, off, y, n in their cases),
// integers (also 0x, 0o, 0b, with underscores, and base 60 such as 12:30), floats (also .inf
// and .nan), digit runs of two or more that start with 0, dates and date-times, "=" and "<<".
bool plain_is_ambiguous(std::string_view text);

// The style our writers request for a text: literal for a text with line feeds (the emitter
// falls back to double quotes where a literal block cannot hold it), double-quoted for other
// line breaks, single-quoted for ambiguous texts, otherwise plain (the emitter quotes where
// YAML does not allow plain).
ScalarStyle text_style(std::string_view text);

// Writes one block-style document into a string: UTF-8 as is, lines never folded.
class Emitter {
 public:
  Emitter();
  ~Emitter();
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  void scalar(std::string_view value, ScalarStyle style);
  void text(std::string_view value) { scalar(value, text_style(value)); }
  void null() { scalar("null", ScalarStyle::plain); }
  void begin_mapping();
  void end_mapping();
  void begin_sequence(bool flow = false);
  void end_sequence();

  // Ends the document and gives the text, or the emitter's first error.
  Expected<std::string, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zub::yaml
