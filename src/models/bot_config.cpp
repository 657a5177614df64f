/*
 * Decodes a bot's switches, falling back to a default-constructed BotConfig on any error.
 */
#include "models/bot_config.hpp"

namespace zub {

BotConfig BotConfig::parse(std::string_view text) {
  auto config = json::decode<BotConfig>(text);
  return config ? *config : BotConfig{};
}

}  // namespace zub
