/*
 * Polls the Feishu message list for the chats of the configured bots, stores messages the database
 * lacks and hands those that pass the filters on as pending messages, by default to the listener's
 * debounce. A round for one bot is a chain of callbacks: token, the bot's open id, then its chats
 * one after another and page by page, with the state carried in a shared Round. The steps are
 * posted to the bot's loop, and the end of a round sets the timer for the next. The mutex guards
 * what crosses threads: the bot list, the timers' cancel handles, the start and stop flags and the
 * ids of messages in hand. start works once, and a stop is final.
 */
#include "bots/feishu_history_fetcher.hpp"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/agent_bot.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_push_target.hpp"
#include "db/todo.hpp"
#include "feishu/message_codec.hpp"
#include "feishu/sdk_config.hpp"
#include "feishu/token_manager.hpp"
#include "http/https_client.hpp"
#include "bots/bot_loops.hpp"
#include "bots/feishu_listener.hpp"
#include "bots/feishu_outbound.hpp"

namespace zub {

namespace history_impl {

// The log target of the lines written here.
constexpr const char* kHistoryLog = "zub::services::feishu_history";
using HistoryJson = nlohmann::json;

// A JSON text member: none when absent or null; a wrong type is an error.
Expected<std::optional<std::string>, std::string> opt_text(const HistoryJson& obj, const char* key) {
  // Two layers of result: the outer error means a wrong type, while the empty optional inside a
  // good result means absent or null. Callers have to check both.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unexpected(std::string("invalid type for `") + key + "`, expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Builds on opt_text, so a null member is reported as missing, just like an absent one. An empty
// string passes.
Expected<std::string, std::string> req_text(const HistoryJson& obj, const char* key) {
  ZUB_ASSIGN_OR_RETURN(auto v, opt_text(obj, key));
  if (!v) return unexpected(std::string("missing field `") + key + "`");
  return *std::move(v);
}

// Milliseconds since the epoch, as "%Y-%m-%dT%H:%M:%SZ" and as whole seconds.
std::optional<std::pair<std::string, std::int64_t>> message_time(const std::optional<std::string>& create_time) {
  // No usable time gives none, and handle_item then takes the current time instead.
  if (!create_time || create_time->empty()) return std::nullopt;
  std::string_view t = *create_time;
  bool negative = false;
  if (t.front() == '-' || t.front() == '+') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // At most 18 digits, so the value stays below 10^18 and std::stoll cannot overflow a 64-bit
  // integer. A sign alone, or any character that is not a digit, gives none.
  if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t ms = std::stoll(std::string(t));
  if (negative) ms = -ms;
  // Rounds down rather than towards zero, so times before 1970 land in the right second: -1500 ms
  // gives -1 from the division and -500 as remainder, hence -2, which is 1969-12-31T23:59:58Z.
  // 1714521600999 gives 1714521600.
  std::int64_t secs = ms / 1000 - ((ms % 1000) < 0 ? 1 : 0);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The year has to fit the four digits of the format; a far larger millisecond value can still
  // pass the digit check above.
  if (!gmtime_r(&tt, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return std::nullopt;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::make_pair(std::string(buf), secs);
}

}  // namespace history_impl

using namespace history_impl;

// The state of one bot's round, kept alive by the callbacks that hold it. After run_round has
// filled in the bot and the callback, fields change only in steps on the bot's loop, one step
// starting the next, so it needs no lock. Callbacks that arrive elsewhere read only the bot's id.
struct FeishuHistoryFetcher::Round {
  HistoryBot bot;
  // Emptied by end_round when it is called, so the round reports once.
  std::function<void(HistoryRound)> done;
  HistoryRound report;
  // Filled in begin_round and not changed afterwards, so later steps can hold references to its
  // elements.
  std::vector<std::string> chats;
  std::size_t chat = 0;  // the chat being fetched
  std::string base;
  std::string token;
  // None when the id could not be found out; own messages are then recognised by the app id alone.
  std::optional<std::string> open_id;
  // The chat being fetched: where it starts, its page, the rows written so far.
  std::optional<std::string> start_time;
  // None for a chat's first page, then the token the previous reply gave.
  std::optional<std::string> page_token;
  int page = 0;
  // Newly seen messages of this chat, without the bot's own and those that could not be saved.
  // Messages the filters turned down do count.
  int count = 0;
};

// The fetcher has to be owned by a shared_ptr: on_loop, schedule and the request callbacks use
// weak_from_this, which yields an empty pointer for an object made any other way, and their work
// would then be dropped.
std::shared_ptr<FeishuHistoryFetcher> FeishuHistoryFetcher::create(std::shared_ptr<db::Database> db,
                                                                   ConfigReader config,
                                                                   std::shared_ptr<FeishuListener> listener,
                                                                   std::shared_ptr<BotLoops> loops,
                                                                   HistoryFetcherOptions options) {
  return std::shared_ptr<FeishuHistoryFetcher>(new FeishuHistoryFetcher(
      std::move(db), std::move(config), std::move(listener), std::move(loops), std::move(options)));
}

// Fills in only the options the caller left empty, so a caller can replace the clock, the
// listener's answers, the token manager or the HTTP client one by one. Once the listener is gone,
// the defaults answer with no base URL, no credentials and no open id, and messages to enqueue are
// dropped.
FeishuHistoryFetcher::FeishuHistoryFetcher(std::shared_ptr<db::Database> db, ConfigReader config,
                                           std::shared_ptr<FeishuListener> listener, std::shared_ptr<BotLoops> loops,
                                           HistoryFetcherOptions options)
    : db_(std::move(db)), config_(std::move(config)), loops_(std::move(loops)), options_(std::move(options)) {
  // The poller only reads the listener through the seams below; it does not keep it alive.
  std::weak_ptr<FeishuListener> weak = listener;
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.base_url) {
    options_.base_url = [weak](std::int64_t id) -> std::optional<std::string> {
      auto l = weak.lock();
      return l ? l->base_url(id) : std::nullopt;
    };
  }
  if (!options_.has_credentials) {
    options_.has_credentials = [weak](std::int64_t id) {
      auto l = weak.lock();
      return l && l->base_url(id).has_value();
    };
  }
  if (!options_.bot_open_id) {
    options_.bot_open_id = [weak](std::int64_t id, HistoryFetcherOptions::OpenIdReady done) {
      auto l = weak.lock();
      // The callback is called even without a listener, since the round waits for it before it
      // turns to its chats. A known id is answered at once, without the asynchronous lookup.
      if (!l) return done(std::nullopt);
      if (auto known = l->known_open_id(id)) return done(std::move(known));
      l->resolve_bot_open_id_async(id, std::move(done));
    };
  }
  if (!options_.enqueue) {
    options_.enqueue = [weak](PendingMessage m) {
      if (auto l = weak.lock()) l->debounce()->push(std::move(m));
    };
  }
  if (!options_.token_manager) {
    options_.token_manager = listener ? listener->token_manager() : std::make_shared<feishu::TokenManager>();
  }
  if (!options_.http_client) {
    http::HttpsClientOptions o;
    o.timeout = options_.request_timeout;
    options_.http_client = std::make_shared<const http::HttpsClient>(std::move(o));
  }
}

FeishuHistoryFetcher::~FeishuHistoryFetcher() { stop(); }

// Sets the flag and takes the handles in one locked step, so schedule either finds the flag set or
// has already left its handle in the list. The handles are called after the lock is released. A
// second call finds an empty list and does nothing more. A round under way is not waited for; it
// ends at its next check of the flag.
void FeishuHistoryFetcher::stop() {
  std::vector<std::function<void()>> cancels;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    cancels.swap(cancels_);
  }
  for (auto& cancel : cancels)
    if (cancel) cancel();
}

// Stops, then waits until no message is in hand or the deadline passes. The list can only shrink
// here, because begin_hand_on refuses new entries once the flag is set. Returns the ids still in
// hand, so an empty result means that all of them finished.
std::vector<std::string> FeishuHistoryFetcher::stop(std::chrono::steady_clock::time_point deadline) {
  stop();
  MutexLock lock(mutex_);
  // The wait calls the predicate with the mutex held, but the thread safety analysis cannot see
  // that inside a lambda, so it is switched off there.
  settled_.wait_until(lock.native(), deadline, [&]() NO_THREAD_SAFETY_ANALYSIS { return handing_on_.empty(); });
  return handing_on_;
}

// Like the stop with a deadline, but without the wait: no further message can begin, and the
// number still in hand comes back at once.
std::size_t FeishuHistoryFetcher::hold_hand_on() {
  stop();
  MutexLock lock(mutex_);
  return handing_on_.size();
}

bool FeishuHistoryFetcher::stopping() const {
  MutexLock lock(mutex_);
  return stopping_;
}

// Checks the flag and records the id under one lock. Were these two steps, a stop could slip in
// between, see an empty list and return while a message was about to be handled. After true, the
// caller has to call end_hand_on with the same id.
bool FeishuHistoryFetcher::begin_hand_on(const std::string& message_id) {
  MutexLock lock(mutex_);
  if (stopping_) return false;
  handing_on_.push_back(message_id);
  return true;
}

void FeishuHistoryFetcher::end_hand_on(const std::string& message_id) {
  {
    MutexLock lock(mutex_);
    // Removes one entry only: two bots in the same chat may have the same message id in hand, and
    // each has its own entry.
    auto it = std::find(handing_on_.begin(), handing_on_.end(), message_id);
    if (it != handing_on_.end()) handing_on_.erase(it);
  }
  settled_.notify_all();
}

// Picks the enabled Feishu bots. A failed query is logged and gives an empty list, which start
// then skips.
std::vector<HistoryBot> FeishuHistoryFetcher::bots_from_database(db::Database& db, SecretKeyring& keyring) {
  ZLOG_INFO(kHistoryLog, "[feishu-history-fetcher] starting initialization");
  std::vector<HistoryBot> out;
  auto bots = db::get_agent_bots(db, keyring);
  if (!bots) {
    ZLOG_ERROR(kHistoryLog, "[feishu-history-fetcher] failed to get agent bots: {}", bots.error().to_string());
  } else {
    for (const auto& b : *bots) {
      if (b.bot_type == "feishu" && b.enabled) out.push_back(HistoryBot{b.id, b.app_id, b.app_secret, b.domain});
    }
    ZLOG_INFO(kHistoryLog, "[feishu-history-fetcher] found {} feishu bots", out.size());
  }
  ZLOG_INFO(kHistoryLog, "[feishu-history-fetcher] starting with {} bots", out.size());
  return out;
}

void FeishuHistoryFetcher::start(std::vector<HistoryBot> bots) {
  if (bots.empty()) {
    ZLOG_INFO(kHistoryLog, "[feishu-history-fetcher] no bots configured, skipping");
    return;
  }
  // Taken before the list is moved into the member, as it is needed for the loop below.
  const std::size_t count = bots.size();
  {
    MutexLock lock(mutex_);
    if (started_ || stopping_) return;
    started_ = true;
    bots_ = std::move(bots);
    // One slot per bot, made before the first schedule call, which writes its handle by the bot's
    // index.
    cancels_.resize(count);
  }
  ZLOG_INFO(kHistoryLog, "[feishu-history-fetcher] started");
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) schedule(i, now);
}

// Runs the function on the bot's loop if the fetcher still exists by then. Only a weak pointer is
// queued, so waiting work does not keep the fetcher alive. If it is gone, the function is dropped
// and the round it carried ends without calling its callback.
void FeishuHistoryFetcher::on_loop(std::int64_t bot_id, std::function<void(FeishuHistoryFetcher&)> fn) {
  std::weak_ptr<FeishuHistoryFetcher> weak = weak_from_this();
  loops_->post(bot_id, [weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

// Sets the timer for the bot's next round, due at the given time. The index refers to the list
// start stored, which does not change afterwards.
void FeishuHistoryFetcher::schedule(std::size_t bot, std::chrono::steady_clock::time_point at) {
  HistoryBot polled;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    polled = bots_[bot];
  }
  std::weak_ptr<FeishuHistoryFetcher> weak = weak_from_this();
  // Rounds up, so the timer is not set short of the due time: 1.2 ms becomes 2 ms. A due time
  // already past gives a negative delay, which becomes zero below.
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
  auto cancel = loops_->after(polled.id, std::max(delay, std::chrono::milliseconds(0)), [weak, bot, at, polled] {
    auto self = weak.lock();
    if (!self) return;
    // A fixed schedule from the first round; a round that took longer than the period is
    // followed by the next at once.
    self->run_round(polled, [weak, bot, next = at + self->options_.period](HistoryRound) {
      if (auto fetcher = weak.lock()) fetcher->schedule(bot, next);
    });
  });
  MutexLock lock(mutex_);
  // A stop may have come after the timer was set and before this lock. It has then already emptied
  // the handle list, so the timer is cancelled here; storing the handle would write past the end
  // of the list.
  if (stopping_) {
    cancel();
    return;
  }
  cancels_[bot] = std::move(cancel);
}

// Starts one round and returns at once; the callback gets the report on the bot's loop. Nothing
// here keeps two rounds of a bot apart: the timer path does so by scheduling the next from the
// callback of the last.
void FeishuHistoryFetcher::run_round(const HistoryBot& bot, std::function<void(HistoryRound)> done) {
  auto round = std::make_shared<Round>();
  round->bot = bot;
  round->done = std::move(done);
  on_loop(bot.id, [round](FeishuHistoryFetcher& self) { self.begin_round(round); });
}

// Collects the chats and fetches what the round needs before its first page. Chats come first from
// the enabled history chats, then from the push target groups of this bot, without duplicates. A
// query that fails adds no chats.
void FeishuHistoryFetcher::begin_round(const std::shared_ptr<Round>& round) {
  if (stopping()) return end_round(round, true);
  const HistoryBot& bot = round->bot;
  if (auto rows = db::get_enabled_feishu_history_chats(*db_, bot.id)) {
    for (const auto& r : *rows) round->chats.push_back(r.chat_id);
  }
  if (auto groups = db::get_push_target_group_chats(*db_)) {
    for (auto& [id, chat] : *groups) {
      if (id == bot.id && std::find(round->chats.begin(), round->chats.end(), chat) == round->chats.end())
        round->chats.push_back(std::move(chat));
    }
  }
  if (round->chats.empty()) {
    ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] no chats to fetch for bot {}", bot.id);
    return end_round(round);
  }
  round->base = base_url_of(bot);
  auto config = feishu::ConfigBuilder()
                    .app_id(bot.app_id)
                    .app_secret(bot.app_secret)
                    .http_client(options_.http_client)
                    .base_url(round->base)
                    .build();
  std::weak_ptr<FeishuHistoryFetcher> weak = weak_from_this();
  // The token, then the bot's own open id, then the chats one after another: each call's end
  // comes back to the bot's loop.
  options_.token_manager->get_tenant_access_token_async(
      *config,
      [weak, round, config, manager = options_.token_manager](Expected<std::string, feishu::LarkAPIError> token) {
        auto self = weak.lock();
        if (!self) return;
        self->on_loop(round->bot.id, [round, token = std::move(token)](FeishuHistoryFetcher& fetcher) mutable {
          if (!token) {
            ZLOG_WARN(kHistoryLog, "[feishu-history-fetcher] error fetching for bot {}: failed to get token: {}",
                      round->bot.id, token.error().to_string());
            // Without a token no chat can be read, so the whole round ends with this error and an
            // empty list of chats.
            round->report.error = "failed to get token: " + token.error().to_string();
            return fetcher.end_round(round);
          }
          round->token = std::move(*token);
          std::weak_ptr<FeishuHistoryFetcher> again = fetcher.weak_from_this();
          fetcher.options_.bot_open_id(round->bot.id, [again, round](std::optional<std::string> open_id) {
            auto f = again.lock();
            if (!f) return;
            f->on_loop(round->bot.id, [round, open_id = std::move(open_id)](FeishuHistoryFetcher& fetcher) mutable {
              round->open_id = std::move(open_id);
              fetcher.next_chat(round);
            });
          });
        });
      });
}

// Moves to the chat at the current index, or ends the round after the last one. The three per-chat
// fields are reset here, so nothing from the previous chat leaks into its requests.
void FeishuHistoryFetcher::next_chat(const std::shared_ptr<Round>& round) {
  if (stopping()) return end_round(round, true);
  if (round->chat == round->chats.size()) return end_round(round);
  const std::string& chat = round->chats[round->chat];
  round->start_time.reset();
  if (auto last = db::get_last_history_message_time(*db_, round->bot.id, chat); last && *last) {
    // The query takes seconds, so a stored 2024-05-01T00:00:00Z becomes 1714521600. Messages of
    // that second that come back again are dropped in take_page because their ids are stored.
    // Without a stored time the chat is read from its beginning.
    if (auto secs = parse_rfc3339(**last)) round->start_time = std::to_string(*secs);
  }
  round->page_token.reset();
  round->page = 1;
  round->count = 0;
  request_page(round);
}

void FeishuHistoryFetcher::request_page(const std::shared_ptr<Round>& round) {
  const std::string& chat_id = round->chats[round->chat];
  // Oldest first matters: when a round stops at the page limit, the rows saved so far are the
  // older ones, and the next round goes on from the stored time.
  std::string url = round->base +
                    "/open-apis/im/v1/messages?container_id_type=chat&container_id=" + percent_encode(chat_id) +
                    "&sort_type=ByCreateTimeAsc&page_size=50";
  if (round->start_time) url += "&start_time=" + percent_encode(*round->start_time);
  if (round->page_token) url += "&page_token=" + percent_encode(*round->page_token);
  const std::string auth = "Bearer " + round->token;
  // A control character in the token, a line break above all, would break the header, so the
  // request is not sent. The token belongs to the round, so the remaining chats end with the same
  // error.
  for (unsigned char c : auth) {
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return chat_done(round, unexpected(std::string("invalid auth header: failed to parse header value")));
  }
  http::ClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", auth}};
  std::weak_ptr<FeishuHistoryFetcher> weak = weak_from_this();
  options_.http_client->send_async(request, [weak, round](Expected<http::ClientResponse, std::string> reply) {
    auto self = weak.lock();
    if (!self) return;
    self->on_loop(round->bot.id, [round, reply = std::move(reply)](FeishuHistoryFetcher& fetcher) mutable {
      fetcher.take_page(round, std::move(reply));
    });
  });
}

// Handles one reply: saves and hands on its new messages, then asks for the next page or ends the
// chat. An error ends this chat only, while a stop ends the round.
void FeishuHistoryFetcher::take_page(const std::shared_ptr<Round>& round,
                                     Expected<http::ClientResponse, std::string> reply) {
  if (stopping()) return end_round(round, true);
  const std::string& chat_id = round->chats[round->chat];
  if (!reply) return chat_done(round, unexpected("request failed: " + reply.error()));
  const std::string body = decode_utf8_lossy(reply->body);
  ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] API response status: {}, body (first 500): {}", reply->status,
             utf8_prefix(body, 500));
  auto got = parse_page(body);
  if (!got) return chat_done(round, unexpected(std::move(got.error())));
  for (const auto& item : got->items) {
    // Handled messages are stored before they are filtered, so this check also keeps out one that
    // was turned down earlier or appears twice in the pages. The bot's own messages are not stored
    // and are recognised anew when they come back.
    auto exists = db::feishu_message_exists(*db_, item.message_id);
    if (!exists) return chat_done(round, unexpected("db error: " + exists.error().to_string()));
    if (*exists) continue;
    // Once the server stops, the message stays at the platform: the next start's first round
    // fetches it again.
    if (!begin_hand_on(item.message_id)) return end_round(round, true);
    auto outcome = handle_item(round->bot, chat_id, item, round->open_id);
    end_hand_on(item.message_id);
    if (outcome != HistoryOutcome::own_message && outcome != HistoryOutcome::save_failed) ++round->count;
  }
  if (!got->has_more) return chat_done(round, round->count);
  // A missing, empty or repeated token would fetch the same page over and over, so the chat ends
  // here with what it has.
  if (!got->page_token || got->page_token->empty() || got->page_token == round->page_token) {
    ZLOG_WARN(kHistoryLog, "[feishu-history-fetcher] chat {}: more pages announced without a new page token, stopping",
              chat_id);
    return chat_done(round, round->count);
  }
  // Keeps a chat with a long history from holding up the bot's other chats. With a limit of 10
  // pages of 50, a round takes at most 500 messages from a chat; the next round goes on from
  // there.
  if (round->page >= options_.max_pages_per_chat) {
    ZLOG_WARN(kHistoryLog, "[feishu-history-fetcher] chat {}: stopped after {} pages in this cycle", chat_id,
              round->page);
    return chat_done(round, round->count);
  }
  round->page_token = std::move(got->page_token);
  ++round->page;
  request_page(round);
}

// Records the chat's result, an error or the number of new messages, and goes on to the next chat,
// so one failing chat does not end the round.
void FeishuHistoryFetcher::chat_done(const std::shared_ptr<Round>& round, Expected<int, std::string> result) {
  const std::string& chat = round->chats[round->chat];
  if (!result)
    ZLOG_WARN(kHistoryLog, "[feishu-history-fetcher] error fetching chat {}: {}", chat, result.error());
  else if (*result > 0)
    ZLOG_INFO(kHistoryLog, "[feishu-history-fetcher] fetched {} new messages from chat {}", *result, chat);
  round->report.chats.emplace_back(chat, std::move(result));
  ++round->chat;
  next_chat(round);
}

void FeishuHistoryFetcher::end_round(const std::shared_ptr<Round>& round, bool cut) {
  round->report.cut = cut;
  if (round->done) {
    // Moved out first, so a second call would find nothing to call, and whatever the callback
    // holds is released when it returns.
    auto done = std::move(round->done);
    done(std::move(round->report));
  }
}

std::string FeishuHistoryFetcher::base_url_of(const HistoryBot& bot) const {
  if (auto base = options_.base_url(bot.id)) return *base;
  // The poller may run before the listener has started the bot: its domain comes from its row.
  const auto& urls = feishu::PlatformUrls::get();
  return feishu::is_lark_domain(bot.domain) ? urls.lark_base_url : urls.feishu_base_url;
}

// Checks the shape of the whole reply before looking at its code, so a malformed reply is a parse
// error even if it also carries an API error. One bad item fails the page. Missing items give an
// empty page, and a missing sender or body leaves the item's fields empty.
Expected<HistoryPage, std::string> FeishuHistoryFetcher::parse_page(const std::string& body) {
  HistoryJson doc = HistoryJson::parse(body, nullptr, false);
  if (doc.is_discarded()) return unexpected(std::string("json parse failed: the reply is not JSON"));
  auto fail = [](const std::string& why) { return unexpected("json parse failed: " + why); };
  if (!doc.is_object()) return fail("invalid type, expected struct ListMessagesResponse");
  auto code = doc.find("code");
  if (code == doc.end() || code->is_null()) return fail("missing field `code`");
  if (!code->is_number_integer()) return fail("invalid type for `code`, expected i32");
  auto msg = req_text(doc, "msg");
  if (!msg) return fail(msg.error());
  auto data = doc.find("data");
  HistoryPage page;
  if (data != doc.end() && !data->is_null()) {
    if (!data->is_object()) return fail("invalid type for `data`, expected struct ListMessagesData");
    auto more = data->find("has_more");
    if (more == data->end() || more->is_null()) return fail("missing field `has_more`");
    if (!more->is_boolean()) return fail("invalid type for `has_more`, expected a boolean");
    page.has_more = more->get<bool>();
    auto token = opt_text(*data, "page_token");
    if (!token) return fail(token.error());
    page.page_token = *token;
    auto items = data->find("items");
    if (items != data->end() && !items->is_null()) {
      if (!items->is_array()) return fail("invalid type for `items`, expected a sequence");
      for (const auto& it : *items) {
        if (!it.is_object()) return fail("invalid type, expected struct MessageItem");
        HistoryItem item;
        auto id = req_text(it, "message_id");
        auto type = req_text(it, "msg_type");
        auto chat = req_text(it, "chat_id");
        if (!id) return fail(id.error());
        if (!type) return fail(type.error());
        if (!chat) return fail(chat.error());
        item.message_id = *id;
        item.msg_type = *type;
        item.chat_id = *chat;
        auto chat_type = opt_text(it, "chat_type");
        auto create_time = opt_text(it, "create_time");
        if (!chat_type) return fail(chat_type.error());
        if (!create_time) return fail(create_time.error());
        item.chat_type = *chat_type;
        item.create_time = *create_time;
        if (auto s = it.find("sender"); s != it.end() && s->is_object()) {
          auto sid = opt_text(*s, "id");
          auto stype = opt_text(*s, "sender_type");
          if (!sid) return fail(sid.error());
          if (!stype) return fail(stype.error());
          item.sender_id = sid->value_or("");
          item.sender_type = *stype;
        }
        if (auto b = it.find("body"); b != it.end() && b->is_object()) {
          auto content = opt_text(*b, "content");
          if (!content) return fail(content.error());
          item.content = *content;
        }
        page.items.push_back(std::move(item));
      }
    }
  }
  // Looked at only now, so the message of an API error is known to be a string. Data may be absent
  // in an error reply, but with code 0 its absence is an error of its own.
  if (code->get<std::int64_t>() != 0) {
    return unexpected("API error: " + *msg + " (" + std::to_string(code->get<std::int64_t>()) + ")");
  }
  if (data == doc.end() || data->is_null()) return unexpected(std::string("no data in response"));
  return page;
}

// An app's message may carry either id: the app id is compared first, then the open id. A sender
// of type "user" is ruled out before the open id is looked at, while a sender without a type can
// still match by it.
bool FeishuHistoryFetcher::is_our_bot_message(const HistoryBot& bot, const std::string& sender_id,
                                              const std::optional<std::string>& sender_type,
                                              const std::optional<std::string>& open_id) {
  if (sender_id.empty()) return false;
  if (sender_type == "app" && options_.has_credentials(bot.id) && bot.app_id == sender_id) {
    ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] matched our bot by app_id: {}", sender_id);
    return true;
  }
  if (sender_type == "user") return false;
  if (open_id && *open_id == sender_id) {
    ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] matched our bot by open_id: {}", sender_id);
    return true;
  }
  return false;
}

HistoryOutcome FeishuHistoryFetcher::handle_item(const HistoryBot& bot, const std::string& chat_id,
                                                 const HistoryItem& item,
                                                 const std::optional<std::string>& bot_open_id) {
  if (is_our_bot_message(bot, item.sender_id, item.sender_type, bot_open_id)) {
    ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] skip our own bot message from sender_id={}, chat {}",
               item.sender_id, chat_id);
    return HistoryOutcome::own_message;
  }
  const auto now = options_.now();
  std::string created_at;
  std::int64_t message_secs = 0;
  if (auto t = message_time(item.create_time)) {
    created_at = t->first;
    message_secs = t->second;
  } else {
    // Without a usable time the message counts as sent now: its age is 0, so the age check lets it
    // pass.
    created_at = format_utc_timestamp(now);
    message_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  }
  db::HistoryMessageInput row;
  row.bot_id = bot.id;
  row.message_id = item.message_id;
  row.chat_id = item.chat_id;
  row.chat_type = item.chat_type.value_or("");
  row.sender_open_id = item.sender_id;
  row.sender_type = item.sender_type;
  row.content = item.content;
  row.msg_type = item.msg_type;
  row.created_at = created_at;
  if (auto saved = db::save_feishu_history_message(*db_, row); !saved) {
    ZLOG_WARN(kHistoryLog, "[feishu-history-fetcher] failed to save message {}: {}", item.message_id,
              saved.error().to_string());
    return HistoryOutcome::save_failed;
  }

  std::uint64_t max_age = 600;
  config_([&](const Config& c) { max_age = c.history_message_max_age_secs; });
  const std::int64_t now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t age = now_secs - message_secs;
  // The limit itself still passes: with 600 s, an age of 600 goes on and 601 is too old. A message
  // dated in the future has a negative age and also passes; the sign is tested first because the
  // cast would turn it into a huge number.
  if (age > 0 && static_cast<std::uint64_t>(age) > max_age) {
    ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] skip old message {} (age={}s > max={}s)", item.message_id, age,
               max_age);
    return HistoryOutcome::too_old;
  }
  if (!item.content) return HistoryOutcome::no_text;

  auto allowed = db::is_sender_in_whitelist(*db_, bot.id, item.sender_id);
  // A whitelist that cannot be read denies the sender; the message stays stored, so it is not
  // tried again.
  if (!allowed) {
    ZLOG_WARN(kHistoryLog, "[feishu-history-fetcher] whitelist check failed for sender {}, denying: {}", item.sender_id,
              allowed.error().to_string());
    return HistoryOutcome::not_whitelisted;
  }
  if (!*allowed) {
    ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] sender {} not in group whitelist, skipping", item.sender_id);
    return HistoryOutcome::not_whitelisted;
  }

  // Rules see the text as the live road does: a text message's "text", anything else as stored.
  const std::string text = feishu::decode_message_content(*item.content, item.msg_type);
  std::optional<std::int64_t> todo_id;
  config_([&](const Config& c) { todo_id = resolve_todo_id(c, text); });
  if (!todo_id) return HistoryOutcome::no_todo;
  auto [trigger_type, params] = build_trigger_params(text);
  std::string prompt;
  if (auto todo = db::get_todo(*db_, *todo_id); !todo) {
    ZLOG_ERROR(kHistoryLog, "Failed to fetch todo {} for feishu history: {}", *todo_id, todo.error().to_string());
  } else if (*todo) {
    prompt = (*todo)->prompt;
  }
  PendingMessage m;
  m.chat_id = chat_id;
  m.chat_type = "group";
  m.sender_open_id = item.sender_id;
  // The debounce puts the merged texts into "content" and "message": like the live road, a slash
  // command adds its arguments, so the command itself never lands in the prompt.
  m.text = params.at("content");
  m.prompt = std::move(prompt);
  m.trigger_type = std::move(trigger_type);
  m.message_id = item.message_id;
  m.bot_id = bot.id;
  m.todo_id = *todo_id;
  m.params = std::move(params);
  m.polled = true;
  options_.enqueue(std::move(m));
  return HistoryOutcome::handed_on;
}

// A command counts only with arguments; without them the text goes to the default response. Names
// are compared without regard to ASCII case, and the first enabled rule that matches wins. None
// comes back when no rule matches and no default is set.
std::optional<std::int64_t> FeishuHistoryFetcher::resolve_todo_id(const Config& config, std::string_view text) {
  if (auto slash = parse_slash_command(text); slash && !slash->second.empty()) {
    const std::string command = text::ascii_lower(slash->first);
    for (const auto& rule : config.slash_command_rules) {
      if (rule.enabled && text::ascii_lower(rule.slash_command) == command) return rule.todo_id;
    }
  }
  return config.default_response_todo_id;
}

// Looks at the text alone, not at the rules. For a command, "content" and "message" hold just the
// arguments, while "raw_message" joins command and arguments with one space. For other text all
// three hold the trimmed text: "  hi " gives "hi" in each.
std::pair<std::string, std::map<std::string, std::string>> FeishuHistoryFetcher::build_trigger_params(
    std::string_view text) {
  if (auto slash = parse_slash_command(text); slash && !slash->second.empty()) {
    const std::string command(slash->first);
    const std::string args(slash->second);
    std::string raw(text::trim(command + " " + args));
    return {"slash_command", {{"content", args}, {"message", args}, {"raw_message", raw}, {"slash_command", command}}};
  }
  const std::string trimmed(text::trim(text));
  return {"default_response", {{"content", trimmed}, {"message", trimmed}, {"raw_message", trimmed}}};
}

// Seconds since the epoch, or none if the text does not match in full. A fraction is checked but
// dropped. 2024-05-01T08:00:00+08:00 reads as 1714550400 before the offset; less 28800 s this
// gives 1714521600, the same as 2024-05-01T00:00:00Z.
std::optional<std::int64_t> FeishuHistoryFetcher::parse_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test stands before the first direct index, so a short text fails without a read
  // past its end; the digits helper checks its own bounds.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se)) {
    return std::nullopt;
  }
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om)) return std::nullopt;
    // An offset east of UTC is positive and is subtracted at the end, as local time there is
    // ahead.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    // The sign and the five characters of hh:mm.
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the text invalid.
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, so the server's own time zone has no influence, as it would
  // have with mktime.
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

}  // namespace zub
