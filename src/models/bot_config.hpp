// A Feishu bot's switches, read from the JSON text in its settings column. Plain value;
// reading is stateless and thread-safe.
#pragma once

#include <string_view>

#include "common/json_codec.hpp"

namespace zub {

struct BotConfig {
  bool dm_enabled = true;             // handle one-to-one chats
  bool group_enabled = true;          // handle group chats
  bool group_require_mention = true;  // in groups, only messages that mention the bot
  bool echo_reply = true;

  // Reads the settings text: an object with any of the four booleans (other keys skipped) or
  // an array of up to four booleans; missing switches are on. Any failure, malformed text or
  // a single bad value included, gives every switch on. Never fails, logs nothing.
  static BotConfig parse(std::string_view text);

  bool operator==(const BotConfig&) const = default;
};

}  // namespace zub

template <>
struct zub::json::Describe<zub::BotConfig> {
  using T = zub::BotConfig;
  static constexpr std::string_view name = "BotConfig";
  static constexpr auto fields = std::make_tuple(field("dm_enabled", &T::dm_enabled, kDefault),
                                                 field("group_enabled", &T::group_enabled, kDefault),
                                                 field("group_require_mention", &T::group_require_mention, kDefault),
                                                 field("echo_reply", &T::echo_reply, kDefault));
};
