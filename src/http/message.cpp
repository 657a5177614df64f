/*
 * Implements the plain values that handlers work with: header lookup, target splitting, path
 * parameters, response building and the decoding of URL text. set_target cuts the raw target in
 * two and leaves both halves percent-encoded; decoding comes after splitting, so an escaped
 * separator stays data. The response makers each fill one way of answering, and body_view chooses
 * between a held and a shared body. Lookups return views into strings owned by the headers or the
 * request, so a view ends when its owner changes.
 */
#include "http/message.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/text.hpp"

namespace zub::http {
namespace message_impl {

// -1 marks a character that is no hex digit; percent_decode tests for it before it combines two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace message_impl

bool iequals(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  // The old fields go first, so the new one stands last and not in the old place. `name` is read
  // again after the removal and must not view a field name held here.
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

void Request::set_target(std::string t) {
  target = std::move(t);
  // The first '?' splits: "/a?b?c" gives the path "/a" and the query "b?c".
  auto q = target.find('?');
  if (q == std::string::npos) {
    path = target;
    query.clear();
  } else {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// The whole text must be one decimal number: "12x", an empty text and a value beyond 64 bits such
// as "9223372036854775808" all give the 400. A name the route lacks reads as empty text and is
// refused the same way.
Expected<std::int64_t, Response> Request::param_i64(std::string_view name) const {
  std::string_view text = param(name);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no '+' sign; the integer reader of the path takes one.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    // "+7" is read from its second character. A second sign is refused here because from_chars
    // itself would accept the '-' of "+-7".
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') {
      auto [p2, e2] = std::from_chars(text.data() + 1, text.data() + text.size(), value);
      if (e2 == std::errc() && p2 == text.data() + text.size()) return value;
    }
    return unexpected(Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i64`", text)));
  }
  return value;
}

Response Response::with_body(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(int status, std::string body) { return with_body(status, "application/json", std::move(body)); }

Response Response::json(int status, std::shared_ptr<const std::string> body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.shared_body = std::move(body);
  return r;
}

Response Response::streamed(int status, std::string content_type, std::shared_ptr<BodySource> source) {
  Response r = with_body(status, std::move(content_type), {});
  r.stream = std::move(source);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::pass_to_pool() {
  // The status keeps its default 200, which means nothing here: to_pool has to be looked at before
  // the status.
  Response r;
  r.to_pool = true;
  return r;
}

Response Response::deferred(std::function<void(Reply)> start) {
  Response r;
  r.later = std::move(start);
  return r;
}

// Makes one pass and does not look at its own output again: "%2541" becomes "%41", and "%2B" gives
// '+' even with plus_as_space. The result can hold any byte and is not checked for UTF-8 here.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int hi = -1, lo = -1;
    // Both digits must lie inside the text, so a final "%4" is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      hi = message_impl::hex_value(text[i + 1]);
      lo = message_impl::hex_value(text[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Builds each code point from its lead and continuation bytes, then checks the value: E2 82 AC
// grows from 0x2 to 0x82 to 0x20AC. An empty text is valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut off by the end is refused
    // and never read past it.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms: C0 80 decodes to 0, which fits in one byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    // A four-byte lead can carry values above the Unicode range, and ED A0 80 would give the
    // surrogate 0xD800.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // After a trailing '&', start equals the size; substr still accepts that and gives an empty
  // part.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // Decoded only after the cuts at '&' and the first '=': "a=b%26c=d" stays one pair, "a" and
      // "b&c=d".
      out.emplace_back(percent_decode(k, true), percent_decode(v, true));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

Response query_rejection(std::string_view reason) {
  return Response::text(400, fmt::format("Failed to deserialize query string: {}", reason));
}

}  // namespace zub::http
