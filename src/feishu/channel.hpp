// FeishuChannelService: one bot's long connection to the open platform. `listen` makes up to
// ten connection attempts (waits of 2, 4, ... 64 s between them; the count starts again after a
// connection that stayed up for 60 s), one after another on the calling thread, and hands every
// chat message on through the given sender as a ChannelMessage.
//
// Threads: `listen` blocks its caller until it gives up or `stop` is called, so callers run it on
// a thread of their own (never on the shared runtime). `stop` may be called from any thread; the
// current connection ends within about a second and a back-off wait ends at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "feishu/event.hpp"
#include "feishu/message.hpp"
#include "feishu/sdk_config.hpp"
#include "feishu/ws_client.hpp"

namespace zub::feishu {

struct FeishuConfig {
  std::string app_id;
  std::string app_secret;
  bool use_lark = false;      // the Lark base URL instead of the Feishu one
  bool webhook_mode = false;  // not offered; listen refuses it
};

// True exactly for the domain text "lark".
inline bool is_lark_domain(const std::optional<std::string>& domain) { return domain && *domain == "lark"; }

struct ReconnectPolicy {
  std::chrono::milliseconds unit{std::chrono::seconds(1)};  // wait before attempt n: unit * 2^min(n-1, 6)
  int max_attempts = 10;
  std::chrono::milliseconds stable_after{std::chrono::seconds(60)};
};

// The dispatcher of one session: message-received offers the message through `sender` without
// ever waiting (a message the channel and its overflow queue cannot take is dropped with an
// ERROR line naming it), the two reaction events are logged. It runs on the connection's thread,
// so nothing here may wait on the bot's handling.
EventDispatcherHandler build_channel_dispatcher(const MessageSender& sender);

// The ChannelMessage of a message-received event.
ChannelMessage to_channel_message(const P2ImMessageReceiveV1& event);

class FeishuChannelService {
 public:
  // `base_url` overrides the platform's (tests); no network access.
  explicit FeishuChannelService(FeishuConfig config, LongConnectionOptions options = {}, ReconnectPolicy policy = {},
                                std::optional<std::string> base_url = std::nullopt,
                                std::shared_ptr<const http::HttpsClient> http_client = nullptr);

  // Returns only with an error: "Webhook mode not yet implemented -- use websocket mode",
  // "WebSocket: exceeded max reconnect attempts", "WS listener thread panicked" or
  // "WebSocket: listener stopped".
  Expected<void, std::string> listen(MessageSender sender);

  void stop();
  // Whether stop was called.
  bool stopped() const { return stop_->load(); }
  // Whether a connection is open and read, so that a message may still be handed on (and
  // acknowledged). Once it reads false after stop, every message the service acknowledged has
  // been offered to the sender's channel.
  bool reading() const { return reading_.load(); }

  const LarkClient& client() const { return client_; }
  const FeishuConfig& config() const { return config_; }

 private:
  bool wait_or_stop(std::chrono::milliseconds delay);

  FeishuConfig config_;
  LarkClient client_;
  LongConnectionOptions options_;
  ReconnectPolicy policy_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> reading_{false};
  Mutex mutex_;  // for the back-off wait; the stop flag itself is atomic
  std::condition_variable cv_;
};

}  // namespace zub::feishu
