// One registered chat-bot account as the services see it (`AgentBot`), read from an agent_bots
// row with the application secret in the clear. Plain value; thread-safe as a value. The secret
// never goes into a log line or an HTTP answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zub {

struct AgentBot {
  std::int64_t id = 0;
  std::string bot_type;  // "feishu" for Feishu and Lark bots
  std::string bot_name;
  std::string app_id;
  std::string app_secret;                  // in the clear
  std::optional<std::string> bot_open_id;  // the bot's own open id, when known
  std::optional<std::string> domain;       // "lark" marks a Lark bot
  bool enabled = true;                     // a NULL column reads as true
  std::string config = "{}";               // JSON object of the bot's switches; NULL reads as "{}"
  std::string created_at;                  // NULL reads as ""

  bool operator==(const AgentBot&) const = default;
};

}  // namespace zub
