/*
 * Writes and reads frames as protobuf bytes, and builds ping and acknowledgement frames.
 * encode_frame works out the exact size first, then appends the fields in number order.
 * decode_frame loops over a Cursor, reading a key and then the value that key calls for, and gives
 * up at the first error. The cursor's position is shared by reference between read_key, read_text
 * and skip_field, so each resumes where the last one stopped. Fields with unknown numbers are
 * skipped, yet their form is still checked.
 */
#include "feishu/frame.hpp"

#include <charconv>

#include "common/json_codec.hpp"
#include "common/utf8.hpp"

namespace zub::feishu {

namespace frame_impl {

// Must agree with put_varint, because lengths are written ahead of the bytes they count. Each byte
// holds seven bits: 127 takes one byte, 300 takes two, and 0 still takes one.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits go first, with the high bit set on every byte but the last: 300 becomes AC 02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Protobuf sign-extends a negative int32 to 64 bits, so -1 is written as ten bytes rather than
// five.
std::uint64_t widen(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// The leading 1 is the tag byte, enough for field numbers up to 15. Five bytes of text give 1 + 1
// + 5 = 7.
std::size_t field_size(std::size_t length) { return 1 + varint_size(length) + length; }

// Key and value both count even when empty, since encode_frame writes both for every header.
std::size_t header_size(const Header& h) { return field_size(h.key.size()) + field_size(h.value.size()); }

void put_bytes(std::string& out, char tag, std::string_view bytes) {
  out += tag;
  put_varint(out, bytes.size());
  out += bytes;
}

// A cursor over protobuf bytes; every failure is a text.
struct Cursor {
  std::string_view bytes;
  std::size_t pos = 0;

  bool at_end() const { return pos >= bytes.size(); }

  Expected<std::uint64_t, std::string> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos >= bytes.size()) return unexpected(std::string("varint runs past the end"));
      auto b = static_cast<unsigned char>(bytes[pos++]);
      // Nine bytes have supplied 63 bits, so the tenth may add only the top one; a larger value
      // would lose bits in the shift.
      if (i == 9 && b > 1) return unexpected(std::string("varint longer than 64 bits"));
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return value;
    }
    return unexpected(std::string("varint longer than 64 bits"));
  }

  Expected<std::string_view, std::string> length_delimited() {
    ZUB_ASSIGN_OR_RETURN(auto len, varint());
    // pos never passes the end, so the subtraction cannot wrap, whereas pos + len could with a
    // huge length. The returned view points into the input and copies nothing.
    if (len > bytes.size() - pos) return unexpected(std::string("length exceeds the remaining bytes"));
    auto out = bytes.substr(pos, len);
    pos += len;
    return out;
  }
};

struct Key {
  std::uint32_t field = 0;
  unsigned wire = 0;
};

// The low three bits are the wire type and the rest is the field number: 0x2A is 42, giving field
// 5 and wire type 2.
Expected<Key, std::string> read_key(Cursor& c) {
  ZUB_ASSIGN_OR_RETURN(auto raw, c.varint());
  if (raw > 0xFFFFFFFFull) return unexpected(std::string("field key beyond 32 bits"));
  Key k{static_cast<std::uint32_t>(raw >> 3), static_cast<unsigned>(raw & 7)};
  if (k.field == 0) return unexpected(std::string("field number 0"));
  if (k.wire == 6 || k.wire == 7) return unexpected("invalid wire type " + std::to_string(k.wire));
  return k;
}

// Bounds the recursion of skip_field, so that deeply nested groups in the input cannot exhaust the
// stack.
constexpr int kMaxDepth = 100;

// Skips one field of an unknown number; a group is skipped to its matching end.
Expected<void, std::string> skip_field(Cursor& c, Key key, int depth) {
  switch (key.wire) {
    case 0: {
      ZUB_TRY(c.varint());
      return {};
    }
    case 1:
    case 5: {
      // Wire type 1 is a fixed 8-byte value, wire type 5 a fixed 4-byte one.
      std::size_t n = key.wire == 1 ? 8 : 4;
      if (n > c.bytes.size() - c.pos) return unexpected(std::string("fixed-size field exceeds the remaining bytes"));
      c.pos += n;
      return {};
    }
    case 2: {
      ZUB_TRY(c.length_delimited());
      return {};
    }
    case 3: {
      if (depth + 1 > kMaxDepth) return unexpected(std::string("groups nested too deeply"));
      for (;;) {
        if (c.at_end()) return unexpected(std::string("group runs past the end"));
        ZUB_ASSIGN_OR_RETURN(auto inner, read_key(c));
        // Inner groups consume their own end keys in the recursive call, so an end key seen here
        // must close this group and carry its number.
        if (inner.wire == 4) {
          if (inner.field != key.field) return unexpected(std::string("group ends with another field number"));
          return {};
        }
        auto skipped = skip_field(c, inner, depth + 1);
        if (!skipped) return skipped;
      }
    }
    // The loop above consumes the end keys of open groups, so this one has no start.
    case 4:
      return unexpected(std::string("end of group without a group"));
  }
  return unexpected(std::string("invalid wire type"));
}

Expected<std::string, std::string> read_text(Cursor& c, const char* what) {
  ZUB_ASSIGN_OR_RETURN(auto v, c.length_delimited());
  if (!is_valid_utf8(v)) return unexpected(std::string(what) + ": invalid UTF-8");
  return std::string(v);
}

// An absent key or value stays empty, and a repeated one keeps the last occurrence. Unknown fields
// are skipped, starting from the depth given by the caller.
Expected<Header, std::string> decode_header(std::string_view bytes, int depth) {
  Cursor c{bytes};
  Header h;
  while (!c.at_end()) {
    auto key = read_key(c);
    if (!key) return unexpected("header: " + key.error());
    if (key->field == 1 || key->field == 2) {
      if (key->wire != 2) return unexpected("header field " + std::to_string(key->field) + ": wrong wire type");
      ZUB_ASSIGN_OR_RETURN(auto text, read_text(c, key->field == 1 ? "header key" : "header value"));
      (key->field == 1 ? h.key : h.value) = std::move(text);
    } else {
      auto skipped = skip_field(c, *key, depth);
      if (!skipped) return unexpected("header: " + skipped.error());
    }
  }
  return h;
}

}  // namespace frame_impl

std::string encode_frame(const Frame& f) {
  using namespace frame_impl;
  // The 4 stands for the tag bytes of the four numeric fields, which are written even when zero.
  std::size_t size =
      4 + varint_size(f.seq_id) + varint_size(f.log_id) + varint_size(widen(f.service)) + varint_size(widen(f.method));
  for (const auto& h : f.headers) size += field_size(header_size(h));
  for (const auto* opt : {&f.payload_encoding, &f.payload_type, &f.payload, &f.log_id_new})
    if (*opt) size += field_size((*opt)->size());

  std::string out;
  out.reserve(size);
  // Each tag is the field number times 8 plus the wire type: 0x08 is field 1 as a varint, 0x2A is
  // field 5 with a length.
  out += '\x08';
  put_varint(out, f.seq_id);
  out += '\x10';
  put_varint(out, f.log_id);
  out += '\x18';
  put_varint(out, widen(f.service));
  out += '\x20';
  put_varint(out, widen(f.method));
  for (const auto& h : f.headers) {
    out += '\x2A';
    put_varint(out, header_size(h));
    put_bytes(out, '\x0A', h.key);
    put_bytes(out, '\x12', h.value);
  }
  // An optional that is present but empty is still written, with length 0, so decoding can tell it
  // from an absent one.
  if (f.payload_encoding) put_bytes(out, '\x32', *f.payload_encoding);
  if (f.payload_type) put_bytes(out, '\x3A', *f.payload_type);
  if (f.payload) put_bytes(out, '\x42', *f.payload);
  if (f.log_id_new) put_bytes(out, '\x4A', *f.log_id_new);
  return out;
}

// Fields may come in any order. Headers accumulate, other repeated fields keep the last value, and
// absent ones keep their defaults, so empty input decodes to a default Frame.
Expected<Frame, std::string> decode_frame(std::string_view bytes) {
  using namespace frame_impl;
  Cursor c{bytes};
  Frame f;
  while (!c.at_end()) {
    ZUB_ASSIGN_OR_RETURN(auto key, read_key(c));
    std::string field = "field " + std::to_string(key.field);
    if (key.field >= 1 && key.field <= 4) {
      if (key.wire != 0) return unexpected(field + ": wrong wire type " + std::to_string(key.wire));
      auto v = c.varint();
      if (!v) return unexpected(field + ": " + v.error());
      switch (key.field) {
        case 1:
          f.seq_id = *v;
          break;
        case 2:
          f.log_id = *v;
          break;
        case 3:
          // Keeping the low 32 bits undoes widen: the ten-byte form of -1 becomes 0xFFFFFFFF and
          // then -1 again.
          f.service = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
          break;
        case 4:
          f.method = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
          break;
      }
    } else if (key.field >= 5 && key.field <= 9) {
      if (key.wire != 2) return unexpected(field + ": wrong wire type " + std::to_string(key.wire));
      if (key.field == 5) {
        auto body = c.length_delimited();
        if (!body) return unexpected(field + ": " + body.error());
        auto h = decode_header(*body, 1);
        if (!h) return unexpected(field + ": " + h.error());
        f.headers.push_back(std::move(*h));
      } else if (key.field == 8) {
        // The payload is raw bytes, so it skips the UTF-8 check that read_text makes for the text
        // fields.
        auto body = c.length_delimited();
        if (!body) return unexpected(field + ": " + body.error());
        f.payload = std::string(*body);
      } else {
        ZUB_ASSIGN_OR_RETURN(auto text, read_text(c, field.c_str()));
        auto& slot = key.field == 6 ? f.payload_encoding : key.field == 7 ? f.payload_type : f.log_id_new;
        slot = std::move(text);
      }
    } else {
      auto skipped = skip_field(c, key, 0);
      if (!skipped) return unexpected(field + ": " + skipped.error());
    }
  }
  return f;
}

// The view points into the frame and is valid only while that header lives unchanged. A missing
// header and an empty value look the same.
std::string_view frame_header(const Frame& frame, std::string_view key) {
  for (const auto& h : frame.headers)
    if (h.key == key) return h.value;
  return {};
}

std::uint64_t parse_header_number(std::string_view value, std::uint64_t fallback) {
  // from_chars accepts no plus sign, so one is dropped here; "++3" still gives the fallback.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return fallback;
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // The whole text must be digits that fit 64 bits: "12a", "-1" and an overflowing number all give
  // the fallback.
  if (ec != std::errc() || ptr != value.data() + value.size()) return fallback;
  return out;
}

Frame build_ping_frame(std::int32_t service_id) {
  Frame f;
  f.service = service_id;
  f.method = kMethodControl;
  f.headers.push_back(Header{"type", "ping"});
  return f;
}

// Takes the frame by value and changes only the payload and the header list, so the ids and
// received headers go back as they came.
Frame build_ack_frame(Frame received, std::optional<std::uint64_t> handler_millis) {
  received.payload = std::string(kAckPayload);
  if (handler_millis) received.headers.push_back(Header{"biz_rt", std::to_string(*handler_millis)});
  return received;
}

namespace frame_impl {

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + json::debug_quote(*v) + ")" : "None";
}

}  // namespace frame_impl

std::string debug_frame(const Frame& f) {
  std::string headers;
  for (const auto& h : f.headers) {
    if (!headers.empty()) headers += ", ";
    headers += "Header { key: " + json::debug_quote(h.key) + ", value: " + json::debug_quote(h.value) + " }";
  }
  // Shows the size alone, as in "Some(<35 bytes>)", which keeps message contents out of the text.
  std::string payload = f.payload ? "Some(<" + std::to_string(f.payload->size()) + " bytes>)" : "None";
  return "Frame { seq_id: " + std::to_string(f.seq_id) + ", log_id: " + std::to_string(f.log_id) +
         ", service: " + std::to_string(f.service) + ", method: " + std::to_string(f.method) + ", headers: [" +
         headers + "], payload_encoding: " + frame_impl::debug_opt(f.payload_encoding) +
         ", payload_type: " + frame_impl::debug_opt(f.payload_type) + ", payload: " + payload +
         ", log_id_new: " + frame_impl::debug_opt(f.log_id_new) + " }";
}

// Serves only as the decoding target; read_client_config copies its value into ClientConfig.
struct ClientConfigJson {
  std::int32_t PingInterval = 0;
};

}  // namespace zub::feishu

namespace zub::json {
// This specialization has to be declared before json::decode is used with the type below, hence
// the switch of namespace in mid-file.
template <>
struct Describe<feishu::ClientConfigJson> {
  static constexpr std::string_view name = "ClientConfig";
  static constexpr auto fields = std::make_tuple(field("PingInterval", &feishu::ClientConfigJson::PingInterval));
};
}  // namespace zub::json

namespace zub::feishu {

Expected<ClientConfig, std::string> read_client_config(std::string_view text) {
  auto r = json::decode<ClientConfigJson>(text);
  if (!r) return unexpected(r.error().to_string());
  return ClientConfig{r->PingInterval};
}

}  // namespace zub::feishu
