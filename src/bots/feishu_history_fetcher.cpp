#include "bots/feishu_history_fetcher.hpp"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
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
#include "bots/feishu_listener.hpp"
#include "bots/feishu_outbound.hpp"

namespace zub {

namespace history_impl {

constexpr const char* kHistoryLog = "zub::services::feishu_history";
using HistoryJson = nlohmann::json;

// A JSON text member: none when absent or null; a wrong type is an error.
Expected<std::optional<std::string>, std::string> opt_text(const HistoryJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unexpected(std::string("invalid type for `") + key + "`, expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

Expected<std::string, std::string> req_text(const HistoryJson& obj, const char* key) {
  ZUB_ASSIGN_OR_RETURN(auto v, opt_text(obj, key));
  if (!v) return unexpected(std::string("missing field `") + key + "`");
  return *std::move(v);
}

// Milliseconds since the epoch, as "%Y-%m-%dT%H:%M:%SZ" and as whole seconds.
std::optional<std::pair<std::string, std::int64_t>> message_time(const std::optional<std::string>& create_time) {
  if (!create_time || create_time->empty()) return std::nullopt;
  std::string_view t = *create_time;
  bool negative = false;
  if (t.front() == '-' || t.front() == '+') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t ms = std::stoll(std::string(t));
  if (negative) ms = -ms;
  std::int64_t secs = ms / 1000 - ((ms % 1000) < 0 ? 1 : 0);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return std::nullopt;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::make_pair(std::string(buf), secs);
}

}  // namespace history_impl

using namespace history_impl;

FeishuHistoryFetcher::FeishuHistoryFetcher(std::shared_ptr<db::Database> db, ConfigReader config,
                                           std::shared_ptr<FeishuListener> listener, HistoryFetcherOptions options)
    : db_(std::move(db)), config_(std::move(config)), listener_(std::move(listener)), options_(std::move(options)) {
  std::weak_ptr<FeishuListener> weak = listener_;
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
    options_.bot_open_id = [weak](std::int64_t id) -> std::optional<std::string> {
      auto l = weak.lock();
      return l ? l->resolve_bot_open_id(id) : std::nullopt;
    };
  }
  if (!options_.enqueue) {
    options_.enqueue = [weak](PendingMessage m) {
      if (auto l = weak.lock()) l->debounce()->push(std::move(m));
    };
  }
  if (!options_.token_manager) {
    options_.token_manager = listener_ ? listener_->token_manager() : std::make_shared<feishu::TokenManager>();
  }
  if (!options_.http_client) {
    http::HttpsClientOptions o;
    o.timeout = options_.request_timeout;
    options_.http_client = std::make_shared<const http::HttpsClient>(std::move(o));
  }
  // The poller only reads the listener through the seams above; it does not keep it alive.
  listener_.reset();
}

FeishuHistoryFetcher::~FeishuHistoryFetcher() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void FeishuHistoryFetcher::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

std::size_t FeishuHistoryFetcher::hold_hand_on() {
  MutexLock lock(mutex_);
  held_ = true;
  return handing_on_;
}

bool FeishuHistoryFetcher::begin_hand_on() {
  MutexLock lock(mutex_);
  if (held_) return false;
  ++handing_on_;
  return true;
}

void FeishuHistoryFetcher::end_hand_on() {
  MutexLock lock(mutex_);
  --handing_on_;
}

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
  if (thread_.joinable()) return;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
  }
  bots_ = std::move(bots);
  thread_ = std::thread([this] { poll_loop(); });
}

std::string FeishuHistoryFetcher::base_url_of(const HistoryBot& bot) const {
  if (auto base = options_.base_url(bot.id)) return *base;
  // The poller may run before the listener has started the bot: its domain comes from its row.
  const auto& urls = feishu::PlatformUrls::get();
  return feishu::is_lark_domain(bot.domain) ? urls.lark_base_url : urls.feishu_base_url;
}

void FeishuHistoryFetcher::poll_loop() {
  name_this_thread("zub-history");
  ZLOG_INFO(kHistoryLog, "[feishu-history-fetcher] started");
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      MutexLock lock(mutex_);
      while (!stopping_ && wake_.wait_until(lock.native(), next) != std::cv_status::timeout) {
      }
      if (stopping_) return;
    }
    run_cycle();
    // A fixed schedule from the first tick; ticks missed by a long cycle follow at once.
    next += options_.period;
  }
}

void FeishuHistoryFetcher::run_cycle() {
  std::vector<std::pair<std::int64_t, std::string>> chats;  // (bot id, chat id)
  for (const auto& bot : bots_) {
    auto rows = db::get_enabled_feishu_history_chats(*db_, bot.id);
    if (!rows) continue;
    for (const auto& r : *rows) chats.emplace_back(bot.id, r.chat_id);
  }
  if (auto groups = db::get_push_target_group_chats(*db_)) {
    for (auto& g : *groups) {
      if (std::find(chats.begin(), chats.end(), g) == chats.end()) chats.push_back(std::move(g));
    }
  }
  if (chats.empty()) {
    ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] no chats to fetch");
    return;
  }
  for (const auto& bot : bots_) {
    std::vector<std::string> mine;
    for (const auto& [id, chat] : chats) {
      if (id == bot.id) mine.push_back(chat);
    }
    if (mine.empty()) continue;
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
    }
    auto config = feishu::ConfigBuilder()
                      .app_id(bot.app_id)
                      .app_secret(bot.app_secret)
                      .http_client(options_.http_client)
                      .base_url(base_url_of(bot))
                      .build();
    auto token = options_.token_manager->get_tenant_access_token(*config);
    if (!token) {
      ZLOG_WARN(kHistoryLog, "[feishu-history-fetcher] error fetching for bot {}: failed to get token: {}", bot.id,
                token.error().to_string());
      continue;
    }
    for (const auto& chat : mine) {
      auto n = fetch_chat_history(bot, chat, *token);
      if (!n)
        ZLOG_WARN(kHistoryLog, "[feishu-history-fetcher] error fetching chat {}: {}", chat, n.error());
      else if (*n > 0)
        ZLOG_INFO(kHistoryLog, "[feishu-history-fetcher] fetched {} new messages from chat {}", *n, chat);
    }
  }
}

Expected<int, std::string> FeishuHistoryFetcher::fetch_chat_history(const HistoryBot& bot, const std::string& chat_id,
                                                                    const std::string& token) {
  std::optional<std::string> start_time;
  if (auto last = db::get_last_history_message_time(*db_, bot.id, chat_id); last && *last) {
    if (auto secs = parse_rfc3339(**last)) start_time = std::to_string(*secs);
  }
  const std::string base = base_url_of(bot);
  int count = 0;
  std::optional<std::string> page_token;
  for (int page = 1;; ++page) {
    ZUB_ASSIGN_OR_RETURN(auto got, list_messages(base, token, chat_id, start_time, page_token));
    for (const auto& item : got.items) {
      auto exists = db::feishu_message_exists(*db_, item.message_id);
      if (!exists) return unexpected("db error: " + exists.error().to_string());
      if (*exists) continue;
      if (!begin_hand_on()) return count;  // the process ends: this message is fetched again at the next start
      auto outcome = handle_item(bot, chat_id, item);
      end_hand_on();
      if (outcome != HistoryOutcome::own_message && outcome != HistoryOutcome::save_failed) ++count;
    }
    if (!got.has_more) break;
    if (!got.page_token || got.page_token->empty() || got.page_token == page_token) {
      ZLOG_WARN(kHistoryLog,
                "[feishu-history-fetcher] chat {}: more pages announced without a new page token, stopping", chat_id);
      break;
    }
    if (page >= options_.max_pages_per_chat) {
      ZLOG_WARN(kHistoryLog, "[feishu-history-fetcher] chat {}: stopped after {} pages in this cycle", chat_id, page);
      break;
    }
    page_token = std::move(got.page_token);
  }
  return count;
}

Expected<HistoryPage, std::string> FeishuHistoryFetcher::list_messages(const std::string& base_url,
                                                                       const std::string& token,
                                                                       const std::string& chat_id,
                                                                       const std::optional<std::string>& start_time,
                                                                       const std::optional<std::string>& page_token) {
  std::string url = base_url +
                    "/open-apis/im/v1/messages?container_id_type=chat&container_id=" + percent_encode(chat_id) +
                    "&sort_type=ByCreateTimeAsc&page_size=50";
  if (start_time) url += "&start_time=" + percent_encode(*start_time);
  if (page_token) url += "&page_token=" + percent_encode(*page_token);
  const std::string auth = "Bearer " + token;
  for (unsigned char c : auth) {
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return unexpected(std::string("invalid auth header: failed to parse header value"));
  }
  http::ClientRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", auth}};
  auto reply = options_.http_client->send(request);
  if (!reply) return unexpected("request failed: " + reply.error());
  std::string body = decode_utf8_lossy(reply->body);
  ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] API response status: {}, body (first 500): {}", reply->status,
             utf8_prefix(body, 500));
  return parse_page(body);
}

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
  if (code->get<std::int64_t>() != 0) {
    return unexpected("API error: " + *msg + " (" + std::to_string(code->get<std::int64_t>()) + ")");
  }
  if (data == doc.end() || data->is_null()) return unexpected(std::string("no data in response"));
  return page;
}

bool FeishuHistoryFetcher::is_our_bot_message(const HistoryBot& bot, const std::string& sender_id,
                                              const std::optional<std::string>& sender_type) {
  if (sender_id.empty()) return false;
  if (sender_type == "app" && options_.has_credentials(bot.id) && bot.app_id == sender_id) {
    ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] matched our bot by app_id: {}", sender_id);
    return true;
  }
  if (sender_type == "user") return false;
  auto open_id = options_.bot_open_id(bot.id);
  if (open_id && *open_id == sender_id) {
    ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] matched our bot by open_id: {}", sender_id);
    return true;
  }
  return false;
}

HistoryOutcome FeishuHistoryFetcher::handle_item(const HistoryBot& bot, const std::string& chat_id,
                                                 const HistoryItem& item) {
  if (is_our_bot_message(bot, item.sender_id, item.sender_type)) {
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
  if (age > 0 && static_cast<std::uint64_t>(age) > max_age) {
    ZLOG_DEBUG(kHistoryLog, "[feishu-history-fetcher] skip old message {} (age={}s > max={}s)", item.message_id, age,
               max_age);
    return HistoryOutcome::too_old;
  }
  if (!item.content) return HistoryOutcome::no_text;

  auto allowed = db::is_sender_in_whitelist(*db_, bot.id, item.sender_id);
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

std::optional<std::int64_t> FeishuHistoryFetcher::resolve_todo_id(const Config& config, std::string_view text) {
  if (auto slash = parse_slash_command(text); slash && !slash->second.empty()) {
    const std::string command = text::ascii_lower(slash->first);
    for (const auto& rule : config.slash_command_rules) {
      if (rule.enabled && text::ascii_lower(rule.slash_command) == command) return rule.todo_id;
    }
  }
  return config.default_response_todo_id;
}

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
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se)) {
    return std::nullopt;
  }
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
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

}  // namespace zub
