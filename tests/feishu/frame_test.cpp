// The frame codec: golden bytes, strict refusals, header reading, the acknowledgement and the
// ClientConfig reader.
#include <gtest/gtest.h>

#include "feishu/frame.hpp"

namespace zub::feishu {
namespace {

// Wire bytes are written as spaced hex text, which unhex turns into a string that encode_frame
// results are compared with or decode_frame is given. Encoding is checked byte for byte, because
// field order and presence matter there, while decoding is checked through field values or the
// mere fact of refusal. The later tests start from Frame values and check what the header readers,
// the acknowledgement builder and the debug text make of them. No test shares state with another.
// A lone digit at the end of the hex text is dropped, and text that is not hex makes std::stoi
// throw.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

TEST(FrameCodec, GoldenBytes) {
  // Key bytes are field number times 8 plus wire type, so 2A is field 5, length-delimited. Its
  // length 0C is 12: two bytes of key and length plus four letters, once for "type" and once for
  // "ping". The numeric fields are written even when they are 0.
  EXPECT_EQ(encode_frame(build_ping_frame(1)),
            unhex("08 00 10 00 18 01 20 00 2A 0C 0A 04 74 79 70 65 12 04 70 69 6E 67"));
  EXPECT_EQ(encode_frame(Frame{}), unhex("08 00 10 00 18 00 20 00"));

  Frame negative;
  // A negative int32 is sign-extended to 64 bits before it becomes a varint, so -1 takes ten
  // bytes: nine FF carry 63 bits and the final 01 carries the last one.
  negative.service = -1;
  EXPECT_EQ(encode_frame(negative), unhex("08 00 10 00 18 FF FF FF FF FF FF FF FF FF 01 20 00"));

  Frame empty_header;
  empty_header.headers.push_back({"", ""});
  EXPECT_EQ(encode_frame(empty_header), unhex("08 00 10 00 18 00 20 00 2A 04 0A 00 12 00"));

  // An empty payload differs from an absent one. It is written as 42 00 and must come back as a
  // present, empty string, while the frame without field 8 decodes to no payload.
  Frame empty_payload;
  empty_payload.payload = "";
  std::string enc = encode_frame(empty_payload);
  EXPECT_EQ(enc, unhex("08 00 10 00 18 00 20 00 42 00"));
  auto back = decode_frame(enc);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->payload.has_value());
  EXPECT_EQ(*back->payload, "");
  EXPECT_FALSE(decode_frame(unhex("08 00 10 00 18 00 20 00"))->payload.has_value());

  EXPECT_EQ(kAckPayload.size(), 35u);
}

TEST(FrameCodec, RoundTripKeepsEveryField) {
  Frame f;
  f.seq_id = 1001;
  f.log_id = 0xFFFFFFFFFFFFFFFFull;
  f.service = 2147483647;
  f.method = 1;
  f.headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "1"}, {"seq", "0"}, {"trace_id", "t"}};
  f.payload_encoding = "gzip";
  f.payload_type = "json";
  // The explicit length 4 is needed because the bytes begin with NUL; without it the string would
  // be built empty and the binary payload would go untested.
  f.payload = std::string("\x00\xFF{}", 4);
  f.log_id_new = "lid-1";
  auto back = decode_frame(encode_frame(f));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, f);
}

TEST(FrameCodec, DecodeIsLenientWhereProtobufIs) {
  // An unknown field 15 (varint) between known fields; fields out of order; repeated field 3.
  std::string with_unknown = unhex("20 01 78 05 08 07 18 02 18 03");
  // The input reads as method 1, field 15 with 5, seq_id 7, then service 2 and service 3. The
  // unknown field is skipped and the later service value replaces the earlier one.
  auto f = decode_frame(with_unknown);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->seq_id, 7u);
  EXPECT_EQ(f->service, 3);
  EXPECT_EQ(f->method, 1);
  // Nothing is required: an empty input is a control frame.
  auto empty = decode_frame("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->method, 0);
  // Skipped groups, 64-bit and 32-bit fields.
  EXPECT_TRUE(decode_frame(unhex("7B 08 01 7C 79 01 02 03 04 05 06 07 08 7D 01 02 03 04")));
  // int32 keeps the low 32 bits.
  EXPECT_EQ(decode_frame(unhex("18 FF FF FF FF 1F"))->service, -1);
}

TEST(FrameCodec, DecodeRefusals) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += "\x7B";  // field 15 start group
  const Case cases[] = {
      {"varint past the end", unhex("08 80")},
      {"tenth varint byte above 1", unhex("08 FF FF FF FF FF FF FF FF FF 02")},
      {"key beyond 32 bits", unhex("80 80 80 80 80 01 00")},
      {"field number 0", unhex("00 00")},
      {"wire type 6", unhex("0E")},
      {"wire type 7", std::string("\x0F", 1)},
      {"field 4 as length-delimited", unhex("22 00")},
      {"field 8 as varint", unhex("40 00")},
      {"length beyond the end", unhex("42 05 61")},
      {"header cut mid-field", unhex("2A 02 0A 05")},
      {"header key wire type 0", unhex("2A 02 08 00")},
      {"invalid UTF-8 in header", unhex("2A 04 0A 02 C3 28")},
      {"invalid UTF-8 in field 7", unhex("3A 01 FF")},
      {"invalid UTF-8 in field 9", unhex("4A 01 80")},
      {"end group without group", unhex("7C")},
      {"group ends with another number", unhex("7B 84 01")},
      {"group never ends", unhex("7B")},
      {"skipped fixed64 too short", unhex("79 01 02")},
      {"groups nested too deeply", deep},
  };
  // Case names go into the failure text since all rows share this one check. As an example of a
  // row, 84 01 is the key 132, an end-group for field 16, which cannot close the group opened for
  // field 15.
  for (const auto& c : cases) EXPECT_FALSE(decode_frame(c.bytes)) << c.name;
  // Invalid UTF-8 in the payload (bytes) is fine.
  EXPECT_TRUE(decode_frame(unhex("42 01 FF")));
}

TEST(FrameCodec, HeaderReading) {
  Frame f;
  f.headers = {{"type", "event"}, {"type", "card"}};
  // With a repeated key the first header wins, and a missing key reads as an empty string.
  EXPECT_EQ(frame_header(f, "type"), "event");
  EXPECT_EQ(frame_header(f, "sum"), "");

  struct Case {
    const char* value;
    std::uint64_t sum, seq;
  };
  const Case cases[] = {{"abc", 1, 0}, {"", 1, 0},
                        {"-1", 1, 0},  {"18446744073709551616", 1, 0},
                        {"+3", 3, 3},  {"2", 2, 2},
                        {" 2", 1, 0},  {"18446744073709551615", 18446744073709551615ull, 18446744073709551615ull}};
  // The second argument is the fallback for text that is not a whole unsigned 64-bit number. Two
  // fallbacks tell a parsed value from a default: "2" gives 2 both times, while 2^64, one past the
  // maximum, gives 1 and then 0.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_header_number(c.value, 1), c.sum) << c.value;
    EXPECT_EQ(parse_header_number(c.value, 0), c.seq) << c.value;
  }
}

TEST(FrameCodec, AckKeepsTheFrameAndAppendsBizRt) {
  Frame f;
  f.seq_id = 5;
  f.log_id = 6;
  f.service = 7;
  f.method = 1;
  f.headers = {{"type", "event"}, {"message_id", "m"}, {"sum", "1"}, {"seq", "0"}, {"trace_id", "t"}};
  f.payload = "{\"x\":1}";
  f.log_id_new = "lid";
  Frame ok = build_ack_frame(f, 12);
  ASSERT_EQ(ok.headers.size(), 6u);
  EXPECT_EQ(ok.headers.back(), (Header{"biz_rt", "12"}));
  EXPECT_EQ(*ok.payload, kAckPayload);
  EXPECT_EQ(ok.seq_id, 5u);
  EXPECT_EQ(ok.log_id, 6u);
  EXPECT_EQ(ok.service, 7);
  EXPECT_EQ(ok.log_id_new, "lid");
  // Without an elapsed time no biz_rt header is added, so the headers stay equal to the received
  // ones, but the payload is still replaced by the acknowledgement.
  Frame failed = build_ack_frame(f, std::nullopt);
  EXPECT_EQ(failed.headers, f.headers);
  EXPECT_EQ(*failed.payload, kAckPayload);
}

TEST(FrameCodec, ClientConfigReader) {
  EXPECT_EQ(read_client_config(R"({"PingInterval":120,"ReconnectCount":-1})")->ping_interval, 120);
  // PingInterval must be present once, as an integer that fits: 4294967296 is 2^32 and too large
  // for 32 bits. A duplicate key is refused rather than resolved to one of its values.
  for (const char* bad : {"{}", R"({"PingInterval":"120"})", R"({"PingInterval":null})", R"({"PingInterval":1.5})",
                          R"({"PingInterval":1,"PingInterval":2})", R"({"PingInterval":4294967296})", "not json"})
    EXPECT_FALSE(read_client_config(bad)) << bad;
}

TEST(FrameCodec, DebugRenderingHidesPayloadBytes) {
  Frame f = build_ping_frame(3);
  f.payload = "secret-token";
  std::string s = debug_frame(f);
  EXPECT_NE(s.find("service: 3"), std::string::npos);
  EXPECT_NE(s.find("Header { key: \"type\", value: \"ping\" }"), std::string::npos);
  EXPECT_EQ(s.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace zub::feishu
