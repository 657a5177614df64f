// The long connection's frame format: `Frame` and `Header` (a protobuf encoding written and read
// by hand, strict on input), header reading, the ping frame, the acknowledgement payload and the
// `ClientConfig` reader. Pure functions over plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace zub::feishu {

struct Header {
  std::string key;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Frame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;  // 0 control, 1 data
  std::vector<Header> headers;
  std::optional<std::string> payload_encoding;
  std::optional<std::string> payload_type;
  std::optional<std::string> payload;  // bytes
  std::optional<std::string> log_id_new;
  bool operator==(const Frame&) const = default;
};

inline constexpr std::int32_t kMethodControl = 0;
inline constexpr std::int32_t kMethodData = 1;

// The payload of every acknowledgement (35 bytes).
inline constexpr std::string_view kAckPayload = R"({"code":200,"headers":{},"data":[]})";

// The protobuf encoding: fields 1-4 always, one field 5 per header, 6-9 when present.
std::string encode_frame(const Frame& frame);

// Decodes one frame; the error names the rule that failed ("field 4: wrong wire type 2").
Expected<Frame, std::string> decode_frame(std::string_view bytes);

// The value of the first header with exactly this key, or "".
std::string_view frame_header(const Frame& frame, std::string_view key);

// "sum" and "seq" as unsigned decimals ("+3" reads 3); anything else gives the fallback.
std::uint64_t parse_header_number(std::string_view value, std::uint64_t fallback);

// seq_id 0, log_id 0, the service, method 0, headers [("type","ping")].
Frame build_ping_frame(std::int32_t service_id);

// The acknowledgement of a handled event frame: the frame with the ack payload and, when the
// handler succeeded, "biz_rt" appended last.
Frame build_ack_frame(Frame received, std::optional<std::uint64_t> handler_millis);

// The debug rendering used in trace lines: "Frame { seq_id: 1, ... }"; bytes are not shown.
std::string debug_frame(const Frame& frame);

struct ClientConfig {
  std::int32_t ping_interval = 0;  // "PingInterval", seconds
};

// Reads a ClientConfig object: "PingInterval" required, once, a 32-bit integer; other keys
// ignored. The error is the JSON reader's text.
Expected<ClientConfig, std::string> read_client_config(std::string_view json);

}  // namespace zub::feishu
