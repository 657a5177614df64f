/*
 * Parses JSON by recursive descent over text that arrives in pieces. value() looks at one byte and
 * hands over to the reader for that kind of value; object() and array() call it back one level
 * deeper. peek() fetches the next piece once the current one is used up, so a token may be split
 * anywhere. Errors leave any depth as a thrown Failure, which read_json_stream turns into the
 * returned error.
 */
#include "cli/json_stream.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace zub::cli {
namespace json_stream_impl {

constexpr int kMaxDepth = 128;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

struct Failure {
  std::string why;
};

class StreamParser {
 public:
  explicit StreamParser(const TextSource& source) : source_(source) {}

  nlohmann::json document() {
    // The local variable hides the method of the same name, hence `this->`.
    nlohmann::json value = this->value(0);
    skip_ws();
    if (peek() >= 0) fail("unexpected text after the document");
    return value;
  }

 private:
  // The next byte, or -1 at the end of the text.
  int peek() {
    // A loop, not a single test: after an empty piece the condition still holds, and the second
    // pass returns -1. From then on `ended_` keeps the source from being called again.
    while (at_ == piece_.size()) {
      if (ended_) return -1;
      auto next = source_();
      if (!next) throw Failure{std::move(next).error()};
      // Counts the old piece before it is replaced. With 100 bytes consumed and `at_` at 5, fail()
      // reports byte 105.
      consumed_ += piece_.size();
      piece_ = *next;
      at_ = 0;
      if (piece_.empty()) ended_ = true;
    }
    return static_cast<unsigned char>(piece_[at_]);
  }
  char take() {
    if (peek() < 0) fail("unexpected end of the document");
    return piece_[at_++];
  }
  void expect(char c) {
    if (take() != c) fail(std::string("expected '") + c + "'");
  }
  void skip_ws() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++at_;
  }
  [[noreturn]] void fail(const std::string& why) const {
    throw Failure{why + " at byte " + std::to_string(consumed_ + at_)};
  }

  nlohmann::json value(int depth) {
    // The root has depth 0, so a value inside 128 containers is read and one inside 129 is
    // refused. This bounds the recursion and with it the stack.
    if (depth > kMaxDepth) fail("nesting too deep");
    skip_ws();
    const int c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      ++at_;
      return string();
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true", true);
    if (c == 'f') return literal("false", false);
    if (c == 'n') return literal("null", nullptr);
    fail(c < 0 ? "unexpected end of the document" : "unexpected character");
  }

  nlohmann::json object(int depth) {
    ++at_;
    nlohmann::json out = nlohmann::json::object();
    skip_ws();
    if (peek() == '}') {
      ++at_;
      return out;
    }
    while (true) {
      skip_ws();
      expect('"');
      std::string key = string();
      skip_ws();
      expect(':');
      // A repeated key overwrites the earlier value, so the last one wins.
      out[std::move(key)] = value(depth + 1);
      skip_ws();
      const char c = take();
      if (c == '}') return out;
      if (c != ',') fail("expected ',' or '}'");
    }
  }

  nlohmann::json array(int depth) {
    ++at_;
    nlohmann::json out = nlohmann::json::array();
    skip_ws();
    // Only here may ']' come without a value before it. After a comma value() meets the ']' and
    // fails, so "[1,]" is refused.
    if (peek() == ']') {
      ++at_;
      return out;
    }
    while (true) {
      out.push_back(value(depth + 1));
      skip_ws();
      const char c = take();
      if (c == ']') return out;
      if (c != ',') fail("expected ',' or ']'");
    }
  }

  template <class V>
  nlohmann::json literal(std::string_view word, V v) {
    for (char w : word) {
      if (take() != w) fail("invalid literal");
    }
    return nlohmann::json(v);
  }

  nlohmann::json number() {
    // Gathers every byte that can occur in a number and leaves the grammar to nlohmann: "1-2" is
    // collected whole and then refused. The copy also joins a number split between two pieces.
    std::string text;
    for (int c = peek(); c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9');
         c = peek()) {
      text += static_cast<char>(c);
      ++at_;
    }
    nlohmann::json out = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (out.is_discarded() || !out.is_number()) fail("invalid number");
    return out;
  }

  // Each digit shifts the earlier ones up four bits: "20AC" gives 0x2, 0x20, 0x20A, 0x20AC.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = take();
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("invalid \\u escape");
    }
    return v;
  }

  // After the opening quote: the string's text, up to and with its closing quote.
  std::string string() {
    std::vector<std::string> blocks;  // the full blocks of a long string, in order
    std::string current;
    while (true) {
      // A block can end slightly over its size, since an escape is appended whole: one byte short
      // plus a four-byte character makes three over. The extra 8 bytes reserved cover that without
      // a reallocation.
      if (current.size() >= kBlockBytes) {
        blocks.push_back(std::move(current));
        current = std::string();
        current.reserve(kBlockBytes + 8);
      }
      if (peek() < 0) fail("unexpected end of the document in a string");
      // A run of plain bytes, at most to the end of the block.
      std::size_t end = at_;
      // At least 1, because a full block was put away above; so each pass can move forward.
      const std::size_t room = kBlockBytes - current.size();
      while (end < piece_.size() && end - at_ < room) {
        const auto b = static_cast<unsigned char>(piece_[end]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++end;
      }
      current.append(piece_.data() + at_, end - at_);
      at_ = end;
      // The run stopped at the end of the piece, at a special byte or at a full block. In the
      // first and last case the loop starts again, to fetch a piece or open a block.
      if (at_ == piece_.size()) continue;
      const char c = piece_[at_];
      if (c != '"' && c != '\\') {
        if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
        continue;
      }
      ++at_;
      if (c == '"') break;
      const char e = take();
      if (e != 'u') {
        auto plain = json_short_escape(e);
        if (!plain) fail("invalid escape");
        current += *plain;
        continue;
      }
      std::uint32_t cp = hex4();
      // A low surrogate may only follow a high one, so one standing first is an error.
      if (cp >= 0xDC00 && cp <= 0xDFFF) fail("invalid surrogate pair");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (take() != '\\' || take() != 'u') fail("invalid surrogate pair");
        const std::uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("invalid surrogate pair");
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(current, cp);
    }
    if (!blocks.empty()) {
      std::size_t total = current.size();
      for (const auto& b : blocks) total += b.size();
      std::string whole;
      whole.reserve(total);
      for (auto& b : blocks) {
        whole += b;
        // Swapping with an empty string releases the buffer, which clear() may keep.
        std::string().swap(b);
      }
      whole += current;
      current = std::move(whole);
    }
    // Checked on the joined text, because a character's bytes may be split between pieces or
    // blocks.
    if (!is_valid_utf8(current)) fail("invalid UTF-8 in a string");
    return current;
  }

  const TextSource& source_;
  // Points into the source's buffer, so the source may be called only when every byte of it has
  // been used.
  std::string_view piece_;
  std::size_t at_ = 0;
  std::size_t consumed_ = 0;  // bytes of the pieces before `piece_`
  bool ended_ = false;
};

}  // namespace json_stream_impl

// Only Failure is caught; other exceptions, such as std::bad_alloc, pass through to the caller.
Expected<nlohmann::json, std::string> read_json_stream(const TextSource& source) {
  try {
    return json_stream_impl::StreamParser(source).document();
  } catch (json_stream_impl::Failure& f) {
    return unexpected(std::move(f.why));
  }
}

}  // namespace zub::cli
