/*
 * Turns execution events into short chat texts and hands them to the `send` callback for the
 * targets whose push level wants them. `create` wires the object, and `start` launches one thread
 * that runs two coroutines on one io_context: one takes events, the other reloads the targets when
 * a settings notice arrives. Both use the target list and its reload time without a lock, which
 * holds only while that single thread runs the context. The destructor stops both coroutines and
 * joins the thread.
 */
#include "bots/feishu_push.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "db/feishu_push_target.hpp"

namespace zub {

namespace asio = boost::asio;

namespace push_impl {

constexpr const char* kPushLog = "zub::services::feishu_push";

std::string_view output_icon(std::string_view type) {
  if (type == "user" || type == "input") return "👤";
  if (type == "error" || type == "stderr") return "🔴";
  if (type == "warning") return "\u26A0\uFE0F";
  if (type == "success") return "✅";
  return "📝";
}

// The first `limit` characters and "..." when the text has more than `limit` characters.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::string head = text::first_chars(text, limit);
  // The byte sizes are compared, as a prefix shorter in bytes means something was cut. With limit
  // 3, "abcd" gives "abc..." and "abc" stays as it is; the dots come on top of the limit.
  if (head.size() < text.size()) head += "...";
  return head;
}

// The text with its line breaks escaped, so one event stays one log line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

}  // namespace push_impl

using namespace push_impl;

std::string FeishuPushService::byte_preview(std::string_view text, std::size_t max_bytes) {
  return std::string(utf8_prefix(text, max_bytes));
}

std::optional<std::string> FeishuPushService::format_event(const ExecEvent& event) {
  // An event type without a branch of its own falls to the last `else` and is silently not pushed,
  // so a new type needs a branch here to reach a chat.
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::Started>) {
          return fmt::format("🟢 [开始执行]\n📋 {}\n⚡ 执行器: {}\n🆔 TaskID: {}", e.todo_title,
                             e.executor, e.task_id);
        } else if constexpr (std::is_same_v<E, events::Output>) {
          std::string_view content = text::trim(e.entry.content);
          if (content.empty()) return std::nullopt;
          return fmt::format("{} {}\n🆔 {}", output_icon(e.entry.type), cut_chars(content, 200), e.task_id);
        } else if constexpr (std::is_same_v<E, events::Finished>) {
          std::string result;
          if (e.result) result = "\n\n📤 结果: " + cut_chars(*e.result, 100);
          return fmt::format("📋 {}\n⚡ 执行器: {}\n{}{}", e.todo_title, e.executor, e.success ? "✅ 成功" : "❌ 失败",
                             result);
        } else if constexpr (std::is_same_v<E, events::TodoProgress>) {
          if (e.progress.empty()) return std::nullopt;
          std::string out = "📋 [进度更新] TaskID: " + e.task_id;
          for (std::size_t i = 0; i < e.progress.size() && i < 5; ++i) {
            out += fmt::format("\n• {} [{}]", e.progress[i].content, e.progress[i].status);
          }
          return out;
        } else if constexpr (std::is_same_v<E, events::Stats>) {
          return fmt::format("📊 [执行统计] TaskID: {}\n🔧 工具调用: {}\n💬 对话轮次: {}", e.task_id, e.stats.tool_calls,
                             e.stats.conversation_turns);
        } else {
          return std::nullopt;  // Sync
        }
      },
      event);
}

struct FeishuPushService::Loop {
  asio::io_context io{1};
  // One signal for each coroutine, as a cancellation slot holds a single handler; a shared signal
  // would stop only the coroutine bound last.
  asio::cancellation_signal stop_events;
  asio::cancellation_signal stop_settings;
  std::shared_ptr<db::Database> db;
  Send send;
  Clock clock;
  std::chrono::seconds reload_after{60};
  std::vector<PushTarget> targets;
  std::chrono::steady_clock::time_point last_reload;
  // Lag is logged at most once a minute, with the events missed since the last line.
  std::optional<std::chrono::steady_clock::time_point> last_lag_line;
  std::uint64_t unlogged_lag = 0;

  void note_lag(std::uint64_t missed) {
    unlogged_lag += missed;
    log_lag_when_due();
  }
  // Also called after each normal batch, so a held-back count is logged even if no more lag
  // follows. 10 missed at second 0 are logged at once, 5 at second 20 and 7 at second 40 are held,
  // and the first call from second 60 on logs 12.
  void log_lag_when_due() {
    if (unlogged_lag == 0) return;
    const auto now = clock();
    if (last_lag_line && now - *last_lag_line < std::chrono::minutes(1)) return;
    ZLOG_WARN(kPushLog, "[feishu-push] lagged {} events, skipping", unlogged_lag);
    unlogged_lag = 0;
    last_lag_line = now;
  }

  void refresh_targets() {
    // Cleared before the query, so a failed load leaves no targets and nothing is pushed until a
    // later reload succeeds.
    targets.clear();
    auto rows = db::get_all_push_targets(*db);
    if (!rows) {
      ZLOG_ERROR(kPushLog, "[feishu-push] failed to load push targets: {}", rows.error().to_string());
      return;
    }
    for (auto& r : *rows) {
      // The data operation leaves out "disabled" rows and empty receive ids already.
      targets.push_back(
          PushTarget{r.bot_id, std::move(r.receive_id), std::move(r.receive_id_type), std::move(r.push_level)});
    }
  }

  void refresh_targets_when_due() {
    const auto now = clock();
    // The cast drops the fraction: with a limit of 60, an age of 60.9 seconds counts as 60 and
    // waits, while 61 reloads. The time is set even after a failed load, which spaces the retries.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last_reload) > reload_after) {
      refresh_targets();
      last_reload = now;
    }
  }

  void push(const ExecEvent& event) {
    // Comes before the empty check, or an empty list would never be reloaded by events.
    refresh_targets_when_due();
    if (targets.empty()) return;
    auto text = format_event(event);
    if (!text) return;
    const bool finished = std::holds_alternative<events::Finished>(event);
    for (const auto& t : targets) {
      if (!(t.push_level == "all" || (t.push_level == "result_only" && finished))) continue;
      // Queued with the bot's other calls; the platform's answer is logged where the call ends.
      auto queued = send ? send(t, *text) : Expected<void, std::string>(unexpected(std::string("no outbound")));
      if (queued) {
        ZLOG_DEBUG(kPushLog, "[feishu-push] queued for bot {}: {}", t.bot_id, one_line(byte_preview(*text, 60)));
      } else {
        ZLOG_WARN(kPushLog, "[feishu-push] send failed for bot {}: {}", t.bot_id, queued.error());
      }
    }
  }

  // Takes the events ready in one go (an agent's lines come many at a time), then pushes each.
  asio::awaitable<void> follow_events(BroadcastReceiver<SentEventPtr> rx) {
    constexpr std::size_t kTakeAtOnce = 256;
    std::vector<SentEventPtr> ready;
    ready.reserve(kTakeAtOnce);
    for (;;) {
      // Drops the last batch's events before waiting, so they are not held while the channel is
      // quiet, and keeps the reserved room.
      ready.clear();
      auto got = co_await rx.receive_many(ready, kTakeAtOnce);
      if (!got) {
        const auto& err = got.error();
        if (err.kind == RecvError::Kind::lagged) {
          // Events missed while no chat is pushed to are no loss: nothing would have been sent.
          refresh_targets_when_due();
          if (!targets.empty()) note_lag(err.missed);
          continue;
        }
        if (err.kind == RecvError::Kind::closed) ZLOG_INFO(kPushLog, "[feishu-push] channel closed, stopping");
        break;
      }
      log_lag_when_due();
      // Nothing suspends inside this loop, so a settings notice is handled only after the whole
      // batch is pushed.
      for (const auto& event : ready) push(event->event());
    }
    // The service holds a sender of the settings channel, so that channel does not close by
    // itself; without this signal the other coroutine would keep io.run() from returning.
    stop_settings.emit(asio::cancellation_type::all);
  }

  asio::awaitable<void> follow_settings(BroadcastReceiver<PushConfigUpdate> rx) {
    for (;;) {
      auto notice = co_await rx.receive();
      if (!notice) {
        if (notice.error().kind == RecvError::Kind::lagged) continue;  // the newest still follow
        co_return;
      }
      refresh_targets();
      // Restarts the age of the list, so the next event does not load it again.
      last_reload = clock();
      ZLOG_DEBUG(kPushLog, "[feishu-push] targets refreshed");
    }
  }
};

std::pair<std::shared_ptr<FeishuPushService>, std::shared_ptr<BroadcastSender<PushConfigUpdate>>>
FeishuPushService::create(std::shared_ptr<db::Database> db, Send send, Options options) {
  std::shared_ptr<FeishuPushService> service(new FeishuPushService());
  service->db_ = std::move(db);
  service->send_ = std::move(send);
  if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  service->options_ = std::move(options);
  service->config_tx_ = std::make_shared<BroadcastSender<PushConfigUpdate>>(4);
  auto second = std::make_shared<BroadcastSender<PushConfigUpdate>>(*service->config_tx_);
  return {std::move(service), std::move(second)};
}

void FeishuPushService::start(BroadcastReceiver<SentEventPtr> events) {
  if (loop_) return;
  loop_ = std::make_shared<Loop>();
  // A raw pointer is enough for the handlers, as the destructor joins the thread before `loop_` is
  // released; a shared pointer held by them would make the loop own itself.
  Loop* loop = loop_.get();
  loop->db = db_;
  loop->send = send_;
  loop->clock = options_.clock;
  loop->reload_after = options_.reload_after;
  loop->last_reload = loop->clock();
  // Subscribed before the first load is queued, so a change made during that load still brings a
  // notice.
  auto settings = config_tx_->subscribe();
  // The first load happens on the loop's own thread, before any event is taken.
  asio::post(loop->io, [loop] { loop->refresh_targets(); });
  asio::co_spawn(loop->io, loop->follow_settings(std::move(settings)),
                 asio::bind_cancellation_slot(loop->stop_settings.slot(), asio::detached));
  asio::co_spawn(loop->io, loop->follow_events(std::move(events)),
                 asio::bind_cancellation_slot(loop->stop_events.slot(), asio::detached));
  // Started last, when the loop's fields are set and its work is queued, because run() returns as
  // soon as nothing is pending. The thread ends in the same way once both coroutines are done.
  thread_ = std::thread([loop] {
    name_this_thread("zub-push");
    loop->io.run();
  });
}

FeishuPushService::~FeishuPushService() {
  if (!loop_) return;
  Loop* loop = loop_.get();
  // Posted, since a cancellation signal may not be used from several threads at once: the emit
  // must run where the coroutines run. A batch being pushed is finished first.
  asio::post(loop->io, [loop] {
    loop->stop_events.emit(asio::cancellation_type::all);
    loop->stop_settings.emit(asio::cancellation_type::all);
  });
  // The service must not be destroyed from within `send`, as the loop's thread would then wait for
  // itself.
  if (thread_.joinable()) thread_.join();
}

}  // namespace zub
