// The open platform's event payloads as the long connection delivers them: the envelope, the
// message and reaction records, the routing key and the content decoding of a message. Any
// payload is read or refused with a message, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "feishu/event.hpp"
#include "feishu/message_codec.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  if (auto context = zub::feishu::read_event_context(payload)) (void)zub::feishu::event_key(*context);
  if (auto message = zub::feishu::read_message_receive(payload)) {
    const auto& m = message->event.message;
    const std::string text = zub::feishu::decode_message_content(m.content, m.message_type);
    (void)zub::feishu::content_preview(text, 100);
  }
  (void)zub::feishu::read_reaction(payload);
  const std::string content(payload);
  (void)zub::feishu::decode_message_content(content, "text");
  for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
    const std::string preview = zub::feishu::content_preview(payload, max);
    FUZZ_CHECK(preview.size() >= 2);  // quoted
  }
  return 0;
}
