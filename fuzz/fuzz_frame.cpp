// The long connection's frame codec: any bytes decode to a frame or are refused, never a
// crash; a decoded frame encodes and decodes back to itself. The client configuration reader
// and the header helpers take the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "feishu/frame.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)zub::feishu::read_client_config(bytes);
  (void)zub::feishu::parse_header_number(bytes, 7);
  auto frame = zub::feishu::decode_frame(bytes);
  if (!frame) return 0;
  (void)zub::feishu::debug_frame(*frame);
  (void)zub::feishu::frame_header(*frame, "type");
  auto back = zub::feishu::decode_frame(zub::feishu::encode_frame(*frame));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *frame);
  auto ack = zub::feishu::decode_frame(zub::feishu::encode_frame(zub::feishu::build_ack_frame(*frame, 12)));
  FUZZ_CHECK(ack.has_value());
  return 0;
}
