// One inbound chat message handed from a bot's long connection to the bot services. The
// open-platform client fills it from a message-received event; the services only read it.
// Plain value; thread-safe as a value.
//
// SEAM: the open-platform client defines the same record (src/feishu/message.hpp); when it
// lands, this header becomes an alias of that one. Keep the field names and types identical.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zub {

struct ChannelMessage {
  std::string message_id;
  std::string sender_open_id;              // empty when the event had none
  std::optional<std::string> sender_type;
  std::string content;                     // decoded content (the text of a text message)
  std::string chat_id;
  std::optional<std::string> chat_type;    // "p2p", "group", ...
  std::vector<std::string> mentions;       // open ids of the mentioned users, in order

  bool operator==(const ChannelMessage&) const = default;
};

}  // namespace zub
