// Where the entries of a stored log text begin, without parsing them: a scan of a JSON array's
// element list (or of a stored piece's elements, the same list without its brackets) that tracks
// strings and nesting only, so that a log's entries can be counted and its last ones cut out as
// they are stored. Text that is not JSON is scanned all the same (its count is then whatever the
// scan finds). Plain values and functions; an ElementScanner is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace zub::db {

// Scans an element list fed in consecutive pieces (offsets count from the first byte fed).
class ElementScanner {
 public:
  // Scans `bytes`; `on_start(offset)` is called at the first byte of each element, and may answer
  // false to stop the scan there (feed then gives false and nothing after that byte is scanned).
  // With `in_array`, a `]` outside every element closes the list: the scan ends there
  // (closed_at()) and what follows is not scanned.
  bool feed(std::string_view bytes, const std::function<bool(std::int64_t)>& on_start);
  bool feed(std::string_view bytes) {
    return feed(bytes, {});
  }

  // A scanner of a whole array text ("[" + elements + "]", with blanks allowed before it): what
  // comes before the opening bracket is skipped, and a text that does not begin with one has no
  // elements (its scan ends at once).
  static ElementScanner of_array() {
    ElementScanner s;
    s.before_open_ = true;
    s.in_array_ = true;
    return s;
  }

  std::int64_t count() const { return count_; }
  // The offset just after the last byte of the last element scanned so far (0 when none).
  std::int64_t last_end() const { return last_end_; }
  // With in_array: the offset of the closing bracket, once found.
  std::optional<std::int64_t> closed_at() const { return closed_at_; }
  void set_in_array(bool in_array) { in_array_ = in_array; }

 private:
  std::int64_t offset_ = 0;
  std::int64_t count_ = 0;
  std::int64_t last_end_ = 0;
  std::optional<std::int64_t> closed_at_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool in_element_ = false;
  bool in_array_ = false;
  bool before_open_ = false;
};

// The entries of a whole stored log text ("[" + elements + "]", as a record's `logs` holds it):
// how many there are, where the `keep` last ones begin and where the last one ends. A text that
// is not an array (an empty or NULL log, say) has no entries.
struct ArrayTail {
  std::int64_t count = 0;
  std::size_t begin = 0;  // the first byte of the first entry kept (== end when none is kept)
  std::size_t end = 0;    // just after the last entry
};
ArrayTail array_tail(std::string_view text, std::int64_t keep);

// The text of the `keep` last entries of a stored log text in its stored form: the text itself
// when it has no more entries than that, else "[" + those entries as stored + "]". Also gives the
// count of all its entries.
struct TailText {
  std::string_view inner;  // the entries kept, as they stand in `text`
  bool whole = false;      // the text is given whole (`inner` unused)
  std::int64_t count = 0;
};
TailText tail_of(std::string_view text, std::int64_t keep);

// The number of elements in a stored piece's element list.
std::int64_t count_elements(std::string_view elements);

}  // namespace zub::db
