// ChannelMessage, one inbound chat message handed from the long connection to the bot services,
// and the ends of the bounded channel (common/bounded_channel.hpp) that carries it, with its
// room and overflow bound. Values only; thread-safe as the channel is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/bounded_channel.hpp"

namespace zub::feishu {

struct ChannelMessage {
  std::string message_id;
  std::string sender_open_id;  // "" when the sender has no open id
  std::optional<std::string> sender_type;
  std::string content;  // decoded text (see decode_message_content)
  std::string chat_id;
  std::optional<std::string> chat_type;
  std::vector<std::string> mentions;  // open ids of the mentioned users that have one
};

// The channel's room: at most 256 messages and 16 MiB of them.
inline constexpr std::size_t kChannelCapacity = 256;
inline constexpr std::size_t kChannelRoomBytes = 16u * 1024 * 1024;
// The bytes a bot's messages beyond the channel's room may hold while its handling catches up.
inline constexpr std::size_t kChannelOverflowBytes = 64u * 1024 * 1024;

// The bytes a message holds in the channel.
inline std::size_t message_bytes(const ChannelMessage& m) {
  std::size_t n = sizeof(ChannelMessage) + m.message_id.size() + m.sender_open_id.size() + m.content.size() +
                  m.chat_id.size() + (m.sender_type ? m.sender_type->size() : 0) +
                  (m.chat_type ? m.chat_type->size() : 0);
  for (const auto& id : m.mentions) n += sizeof(std::string) + id.size();
  return n;
}

using MessageSender = BoundedSender<ChannelMessage>;
using MessageReceiver = BoundedReceiver<ChannelMessage>;

}  // namespace zub::feishu
