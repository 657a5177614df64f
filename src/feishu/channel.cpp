/*
 * Runs one bot's event connection as a loop of attempts on the thread that calls listen. Each
 * attempt builds a fresh dispatcher whose message callback converts the event and offers it to the
 * sender, then blocks in the WebSocket client until the connection ends. The outcome decides
 * between another attempt after a growing wait and a final error. The atomic stop flag is shared
 * with the connection loop through the options, while the mutex and condition variable serve to
 * cut the wait between attempts short.
 */
#include "feishu/channel.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "common/log.hpp"
#include "feishu/message_codec.hpp"

namespace zub::feishu {

namespace channel_impl {

constexpr const char* kTarget = "zub::feishu::channel";

std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + json::debug_quote(*v) + ")" : "None";
}

}  // namespace channel_impl

// Flattens the event into the form the bot consumes. A sender without an open_id becomes an empty
// string, whereas a mention without one is left out, so the mentions list can be shorter than the
// event's.
ChannelMessage to_channel_message(const P2ImMessageReceiveV1& event) {
  const auto& m = event.event.message;
  ChannelMessage out;
  out.message_id = m.message_id;
  out.sender_open_id = event.event.sender.sender_id.open_id.value_or("");
  out.sender_type = event.event.sender.sender_type;
  out.content = decode_message_content(m.content, m.message_type);
  out.chat_id = m.chat_id;
  out.chat_type = m.chat_type;
  if (m.mentions)
    for (const auto& mention : *m.mentions)
      if (mention.id.open_id) out.mentions.push_back(*mention.id.open_id);
  return out;
}

EventDispatcherHandler build_channel_dispatcher(const MessageSender& sender) {
  // The sender is captured by copy, so the callback does not depend on the lifetime of the
  // reference passed in.
  auto forward = [sender](const P2ImMessageReceiveV1& event) {
    ChannelMessage msg = to_channel_message(event);
    ZLOG_INFO(channel_impl::kTarget, "WebSocket: received message from {} in {} ({}): {}", msg.sender_open_id,
              msg.chat_id, event.event.message.chat_type, content_preview(msg.content));
    // A burst beyond the channel's room waits in its overflow queue; the connection goes on at once.
    std::string message_id = msg.message_id;
    // Measured in a statement of its own, like the id copy above: msg is moved in the next call,
    // and the order in which arguments are evaluated is unspecified.
    const std::size_t bytes = message_bytes(msg);
    auto sent = sender.offer(std::move(msg), bytes);
    if (!sent)
      ZLOG_ERROR(channel_impl::kTarget, "Failed to forward message {} to channel bus: {}", message_id, sent.error());
  };
  auto created = [](const P2ImMessageReactionV1& e) {
    ZLOG_DEBUG(channel_impl::kTarget, "WebSocket: reaction created on message {} in chat {}", e.event.message_id,
               channel_impl::optional_debug(e.event.chat_id));
  };
  auto deleted = [](const P2ImMessageReactionV1& e) {
    ZLOG_DEBUG(channel_impl::kTarget, "WebSocket: reaction deleted on message {} in chat {}", e.event.message_id,
               channel_impl::optional_debug(e.event.chat_id));
  };
  // Each registration consumes the previous builder and fails if its key is already taken. A throw
  // from here lands in the catch block of listen, which then gives up for good instead of
  // reconnecting.
  auto b1 = EventDispatcherHandler::builder().register_p2_im_message_receive_v1(forward);
  if (!b1) throw std::runtime_error("Failed to register event handler");
  auto b2 = std::move(*b1).register_p2_im_message_reaction_deleted_v1(deleted);
  if (!b2) throw std::runtime_error("Failed to register event handler");
  auto b3 = std::move(*b2).register_p2_im_message_reaction_created_v1(created);
  if (!b3) throw std::runtime_error("Failed to register event handler");
  return std::move(*b3).build();
}

FeishuChannelService::FeishuChannelService(FeishuConfig config, LongConnectionOptions options, ReconnectPolicy policy,
                                           std::optional<std::string> base_url,
                                           std::shared_ptr<const http::HttpsClient> http_client)
    : config_(std::move(config)), options_(std::move(options)), policy_(policy) {
  std::string url = base_url
                        ? *base_url
                        : (config_.use_lark ? PlatformUrls::get().lark_base_url : PlatformUrls::get().feishu_base_url);
  auto builder = ConfigBuilder().app_id(config_.app_id).app_secret(config_.app_secret).base_url(url);
  if (http_client) builder = std::move(builder).http_client(std::move(http_client));
  client_ = LarkClientBuilder::build(std::move(builder));
  // Replaces whatever stop flag the caller put in the options, so that stop() reaches the running
  // connection loop as well as listen.
  options_.stop = stop_;
}

// The flag is raised before the lock is taken. Taking the mutex before notifying keeps the signal
// from falling between a waiter's check of the flag and its going to sleep, where it would be lost
// and the full back-off would run.
void FeishuChannelService::stop() {
  stop_->store(true);
  MutexLock lock(mutex_);
  cv_.notify_all();
}

// Returns true when the whole delay passed and false when stop was called. The predicate guards
// against spurious wake-ups and returns at once if the flag was already up.
bool FeishuChannelService::wait_or_stop(std::chrono::milliseconds delay) {
  MutexLock lock(mutex_);
  return !cv_.wait_for(lock.native(), delay, [&] { return stop_->load(); });
}

Expected<void, std::string> FeishuChannelService::listen(MessageSender sender) {
  if (config_.webhook_mode) return unexpected(std::string("Webhook mode not yet implemented -- use websocket mode"));
  SharedConfig shared = client_.config;
  int attempt = 1;
  for (;;) {
    if (stop_->load()) return unexpected(std::string("WebSocket: listener stopped"));
    if (attempt > 1) {
      int k = attempt - 1;
      // The exponent is capped at 6. With a unit of one second, attempt 2 waits 2 s, attempt 7
      // waits 64 s, and attempts 8 to 10 also wait 64 s.
      long long factor = 1LL << std::min(k, 6);
      ZLOG_WARN(channel_impl::kTarget, "WebSocket: reconnect attempt {}/{} in {}s", attempt, policy_.max_attempts,
                factor);
      if (!wait_or_stop(policy_.unit * factor)) return unexpected(std::string("WebSocket: listener stopped"));
    }

    enum class Outcome { ok, error, panicked };
    Outcome outcome = Outcome::panicked;
    WsClientError error;
    // Declared outside the try block because the callbacks below write to it and it is read after
    // the attempt is over. It stays empty if the connection never opened.
    std::optional<std::chrono::steady_clock::time_point> connected_at;
    std::optional<WsClientError> end_cause;
    std::chrono::steady_clock::time_point ended_at;
    // The attempt runs on this thread: nothing else of the bot waits for it.
    try {
      EventDispatcherHandler dispatcher = build_channel_dispatcher(sender);
      // A copy per attempt: the callbacks hold references to this iteration's locals, so they must
      // not be stored in options_ or called after the iteration ends.
      LongConnectionOptions options = options_;
      options.on_connected = [this, &connected_at] {
        connected_at = std::chrono::steady_clock::now();
        reading_.store(true);
      };
      options.on_ended = [&end_cause](const WsClientError& cause) { end_cause = cause; };
      ZLOG_INFO(channel_impl::kTarget, "WebSocket: connecting to Feishu event stream");
      auto result = LarkWsClient::open(shared, dispatcher, options);
      if (result) {
        outcome = Outcome::ok;
      } else {
        outcome = Outcome::error;
        error = result.error();
      }
    } catch (const std::exception& e) {
      ZLOG_ERROR(channel_impl::kTarget, "WebSocket: connection attempt failed: {}", e.what());
      outcome = Outcome::panicked;
    } catch (...) {
      outcome = Outcome::panicked;
    }
    // The connection is read no more: every message it handed on is in the sender's channel.
    reading_.store(false);
    // Together with connected_at this measures only the time the connection was up, so a slow
    // connection set-up does not count towards stable_after.
    ended_at = std::chrono::steady_clock::now();

    switch (outcome) {
      case Outcome::ok:
        // The cause of the end at the level it deserves: an orderly Close is routine, a time-out,
        // a decode error or a broken stream is not.
        if (!end_cause) {
          if (!stop_->load()) ZLOG_INFO(channel_impl::kTarget, "WebSocket: connection ended, reconnecting...");
        } else if (is_orderly_end(*end_cause)) {
          ZLOG_INFO(channel_impl::kTarget, "WebSocket: connection closed normally ({}), reconnecting...",
                    describe_connection_end(*end_cause));
        } else {
          ZLOG_WARN(channel_impl::kTarget, "WebSocket: connection lost ({}), reconnecting...",
                    describe_connection_end(*end_cause));
        }
        break;
      case Outcome::error:
        // Named by its application: with several bots, the one whose platform calls fail.
        ZLOG_WARN(channel_impl::kTarget, "WebSocket: connection error: {} (app {})", error.to_string(), config_.app_id);
        break;
      // An exception is final, unlike an error returned by open, which is retried.
      case Outcome::panicked:
        return unexpected(std::string("WS listener thread panicked"));
    }
    if (stop_->load()) return unexpected(std::string("WebSocket: listener stopped"));
    // A connection that stayed up long enough was a working one: the budget starts again.
    if (connected_at && ended_at - *connected_at >= policy_.stable_after) attempt = 1;
    // After a reset this gives 2, so a reconnect following a stable connection still waits two
    // units. Without one, the tenth attempt raises the count to 11, which exceeds the default
    // limit of 10. Short-lived connections use up the budget just as failed ones do.
    ++attempt;
    if (attempt > policy_.max_attempts) {
      ZLOG_ERROR(channel_impl::kTarget, "WebSocket: exceeded max reconnect attempts ({})", policy_.max_attempts);
      return unexpected(std::string("WebSocket: exceeded max reconnect attempts"));
    }
  }
}

}  // namespace zub::feishu
