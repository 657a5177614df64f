// The bot's messages and reactions on the open platform's messaging API (`FeishuOutbound`, a
// BotOutbound): the request of each operation, its headers and JSON body, and how its reply is
// read and logged; a call the platform never answered is also named in a WARN line with what it
// was for (the text's receiver, the reaction's message). Ids placed into a URL are
// percent-encoded. Texts, tokens and secrets never go into a log line beyond what the messages
// below show (the token never).
// BotRestAccess gives the bot's base URL and, without waiting, its tenant token and one request
// (FeishuListener implements it over its credentials, the token cache and the HTTPS client's
// asynchronous send; tests record), so the calls never block a thread. Thread-safe when the
// BotRestAccess is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "bots/bot_outbound.hpp"

namespace zub {

struct RestRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct RestReply {
  int status = 0;
  std::string reason;  // the reason phrase ("Bad Request")
  std::string body;
};

class BotRestAccess {
 public:
  virtual ~BotRestAccess() = default;
  // The bot's open-platform origin (no trailing "/"); none for a bot that was never started.
  virtual std::optional<std::string> base_url(std::int64_t bot_id) = 0;

  // Each `done` is called once, on any thread (the caller's included), and must not block.
  using TokenReady = std::function<void(std::optional<std::string>)>;
  using ReplyReady = std::function<void(Expected<RestReply, std::string>)>;
  // The bot's tenant access token; none when it has no credentials or the token request failed
  // (which the implementation logs).
  virtual void tenant_token_async(std::int64_t bot_id, TokenReady done) = 0;
  // Sends one request; the reply whatever its status, or the client's error text.
  virtual void send_async(const RestRequest& request, ReplyReady done) = 0;
};

// "%XX" for every byte but the unreserved characters A–Z a–z 0–9 - . _ ~.
std::string percent_encode(std::string_view text);

// "{status} {reason}", e.g. "400 Bad Request".
std::string status_display(const RestReply& reply);

class FeishuOutbound : public BotOutbound {
 public:
  explicit FeishuOutbound(std::shared_ptr<BotRestAccess> rest) : rest_(std::move(rest)) {}

  void add_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& emoji_type,
                          ReactionAdded done) override;
  void delete_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id,
                             std::function<void()> done) override;
  void send_text_async(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                       const std::string& text, std::function<void()> done) override;

  // The POST of a text message: body keys content (the compact {"text":...} as a text),
  // msg_type "text", receive_id, in that order.
  static RestRequest text_message_request(const std::string& base_url, const std::string& token,
                                          const std::string& receive_id, const std::string& receive_id_type,
                                          const std::string& text);

 private:
  std::shared_ptr<BotRestAccess> rest_;
};

}  // namespace zub
