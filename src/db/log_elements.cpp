/*
 * Counts the top-level elements of JSON array text and finds their byte offsets in one pass,
 * without parsing values. The scanner keeps its string, escape and nesting state between feeds, so
 * input may be split at any byte. The free functions each run one scanner over a complete text and
 * turn its offsets into a cut or a count.
 */
#include "db/log_elements.hpp"

#include <deque>

namespace zub::db {
namespace log_elements_impl {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace log_elements_impl

bool ElementScanner::feed(std::string_view bytes, const std::function<bool(std::int64_t)>& on_start) {
  using log_elements_impl::is_space;
  const char* const data = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (closed_at_) break;
    if (in_string_) {
      if (escaped_) {  // the character after a backslash, which may end the last piece
        escaped_ = false;
        ++i;
        continue;
      }
      // Straight to the next quote or backslash.
      std::size_t stop = i;
      while (stop < n && data[stop] != '"' && data[stop] != '\\') ++stop;
      if (stop == n) {
        i = n;
        break;
      }
      i = stop + 1;
      if (data[stop] == '\\') {
        escaped_ = true;
        continue;
      }
      in_string_ = false;
      // A nested string leaves the end alone; its outermost bracket sets it later.
      if (depth_ == 0) last_end_ = offset_ + static_cast<std::int64_t>(i);
      continue;
    }
    const char c = data[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (before_open_) {
      before_open_ = false;
      if (c != '[') {
        closed_at_ = offset_ + static_cast<std::int64_t>(i);
        break;
      }
      ++i;
      continue;
    }
    if (depth_ == 0) {
      if (c == ',') {
        in_element_ = false;
        ++i;
        continue;
      }
      if (c == ']' && in_array_) {
        closed_at_ = offset_ + static_cast<std::int64_t>(i);
        break;
      }
      // Set until the next top-level comma, so the later bytes of a number such as 12 do not count
      // again.
      if (!in_element_) {
        in_element_ = true;
        ++count_;
        if (on_start && !on_start(offset_ + static_cast<std::int64_t>(i))) {
          // The element stopped at is already in count_, and offset_ rests on its first byte.
          offset_ += static_cast<std::int64_t>(i);
          return false;
        }
      }
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (depth_ > 0) --depth_;
    }
    ++i;
    // Blanks and commas never get here, so for [1, "a" ] the end is 7, just after the closing
    // quote.
    if (depth_ == 0 && !in_string_) last_end_ = offset_ + static_cast<std::int64_t>(i);
  }
  offset_ += static_cast<std::int64_t>(n);
  return true;
}

ArrayTail array_tail(std::string_view text, std::int64_t keep) {
  ArrayTail out;
  // The starts of the last `keep` elements, kept as the scan goes.
  std::deque<std::int64_t> starts;
  ElementScanner scan = ElementScanner::of_array();
  scan.feed(text, [&](std::int64_t at) {
    if (keep > 0) {
      starts.push_back(at);
      // Dropping the oldest start keeps memory bounded by `keep`, not by the log's length.
      if (static_cast<std::int64_t>(starts.size()) > keep) starts.pop_front();
    }
    return true;
  });
  out.count = scan.count();
  out.end = static_cast<std::size_t>(scan.last_end());
  out.begin = starts.empty() ? out.end : static_cast<std::size_t>(starts.front());
  return out;
}

TailText tail_of(std::string_view text, std::int64_t keep) {
  const ArrayTail t = array_tail(text, keep);
  TailText out;
  out.count = t.count;
  if (t.count <= keep) {
    out.whole = true;
    return out;
  }
  // For [1,2,3] with keep 2, begin is 3 and end is 6, giving 2,3.
  out.inner = text.substr(t.begin, t.end - t.begin);
  return out;
}

std::int64_t count_elements(std::string_view elements) {
  // No opening bracket is skipped here: a leading one would make the whole list count as one
  // element.
  ElementScanner scan;
  scan.feed(elements);
  return scan.count();
}

}  // namespace zub::db
