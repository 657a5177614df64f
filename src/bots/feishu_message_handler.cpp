#include "bots/feishu_message_handler.hpp"

#include <cstdint>

#include "common/text.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_push_target.hpp"
#include "db/project_directory.hpp"
#include "db/todo.hpp"

namespace zub {

namespace feishu_handler_impl {

constexpr const char* kListenerLog = "zub::services::feishu_listener";
// Counted in bytes, not characters: 500 bytes hold about 166 Chinese characters of three bytes
// each.
constexpr std::size_t kLogPreviewBytes = 500;

// The code point at text[i] and its length; an invalid byte counts as one non-space unit.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  // A length of 0 means no valid sequence starts here. Returning a length of 1 keeps a caller's
  // scan moving, so a broken byte can neither stall it nor pass for white space.
  std::size_t len = utf8_sequence_length(text, i);
  if (len == 0) return {0xFFFD, 1};
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  char32_t cp = 0;
  switch (len) {
    case 1:
      cp = b(0);
      break;
    case 2:
      cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      // The lead byte gives its low 4 bits and each following byte 6. The ideographic space E3 80
      // 80 gives 3 << 12 = 0x3000, which is how a full-width space can end a command name.
      cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
  }
  return {cp, len};
}

// The content as quoted in log lines; a very long text is cut at a character boundary.
std::string log_preview(std::string_view content) {
  if (content.size() <= kLogPreviewBytes) return json::debug_quote(content);
  // content[end] is the first byte left out, and it exists because the content is longer than the
  // limit. While it is a continuation byte the cut would split a character, so the cut moves back:
  // a three-byte character starting at 499 has its second byte at 500, end becomes 499, and the
  // whole character is dropped.
  std::size_t end = kLogPreviewBytes;
  while (end > 0 && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) --end;
  return json::debug_quote(content.substr(0, end)) + "... (" + std::to_string(content.size()) + " bytes)";
}

// An id and the kind of id it is. The two belong together: an open id sent under "chat_id" would
// name no chat.
struct ReplyDestination {
  std::string receive_id;
  std::string receive_id_type;
};

ReplyDestination reply_destination(const std::string& chat_type, const std::string& sender_open_id,
                                   const std::string& chat_id) {
  // Only "p2p" is answered to the sender; every other chat type, unknown ones included, is
  // answered in the chat.
  if (chat_type == "p2p") return {sender_open_id, "open_id"};
  return {chat_id, "chat_id"};
}

}  // namespace feishu_handler_impl

namespace fh_impl = feishu_handler_impl;

// Both results are views into the caller's text, so that text must outlive them. For "  /run  a b
// " the trimmed text is "/run  a b", the scan stops at i = 4, the name is "/run", and the rest " a
// b" is trimmed to "a b".
std::optional<std::pair<std::string_view, std::string_view>> parse_slash_command(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  for (std::size_t i = 0; i < trimmed.size();) {
    auto [cp, len] = fh_impl::code_point_at(trimmed, i);
    if (text::is_white_space(cp)) {
      // Skipping len bytes rather than one passes over a multi-byte space whole; otherwise its
      // trailing bytes would begin the arguments.
      return std::make_pair(text::trim(trimmed.substr(0, i)), text::trim(trimmed.substr(i + len)));
    }
    i += len;
  }
  // No white space at all: the whole text is the command, and the arguments are empty rather than
  // absent.
  return std::make_pair(trimmed, std::string_view());
}

// "all" gives "✅ 推送已切换为全部。". A level that is neither "all" nor "result_only" gets the text for
// switched-off pushes.
std::string feishupush_reply(std::string_view level) {
  std::string_view symbol = "✅";
  std::string_view label;
  if (level == "all")
    label = "已切换为全部";
  else if (level == "result_only")
    label = "已切换为仅结论";
  else {
    symbol = "ℹ️";
    label = "关闭";
  }
  return std::string(symbol) + " 推送" + std::string(label) + "。";
}

// The chat id is shown only for a group; a private chat is just called "此私聊".
std::string sethome_reply(bool private_chat, std::string_view chat_id) {
  std::string kind = private_chat ? "私聊" : "群聊";
  std::string where = private_chat ? "此私聊" : std::string(chat_id);
  return "✅ 已设置推送目标为此 " + kind + " (" + where + ")，执行过程将实时推送。\n\n如需关闭推送，请发送 /feishupush";
}

FeishuMessageHandler::FeishuMessageHandler(std::shared_ptr<db::Database> db, ConfigReader config, Enqueue enqueue,
                                           std::shared_ptr<BotReplies> outbound)
    : db_(std::move(db)), config_(std::move(config)), enqueue_(std::move(enqueue)), outbound_(std::move(outbound)) {}

// A skipped message also returns true, since nothing was lost; only a failed write returns false.
// No arrival time is passed on, so the quiet period counts from the answering.
bool FeishuMessageHandler::handle_message(const InboundBot& bot, const feishu::ChannelMessage& message) {
  const Intake intake = store_message(bot, message);
  if (intake == Intake::stored) answer_message(bot, message);
  return intake != Intake::failed;
}

namespace feishu_handler_impl {

// The first lines of the intake: the message logged; false for the bot's own message.
bool take_in(const InboundBot& bot, const feishu::ChannelMessage& message) {
  ZLOG_INFO(kListenerLog, "[feishu:{}] handle_message: sender={}, bot_open_id={}, content={}, chat_type={}", bot.bot_id,
            message.sender_open_id, bot.bot_open_id, log_preview(message.content),
            text::debug_optional(message.chat_type));
  // Tested before any database work, so the bot's own messages are neither stored nor answered,
  // and the bot cannot set itself off.
  if (message.sender_open_id == bot.bot_open_id) {
    ZLOG_INFO(kListenerLog, "[feishu:{}] skipping self-sent message", bot.bot_id);
    return false;
  }
  return true;
}

void log_already_received(std::int64_t bot_id, const std::string& message_id) {
  ZLOG_INFO(kListenerLog, "[feishu:{}] message {} already received, skipping", bot_id, message_id);
}

}  // namespace feishu_handler_impl

std::vector<FeishuMessageHandler::Intake> FeishuMessageHandler::store_messages(
    const InboundBot& bot, const std::vector<feishu::ChannelMessage>& messages) {
  // Starting from skipped means the bot's own messages, which get no row, already have their right
  // result.
  std::vector<Intake> intakes(messages.size(), Intake::skipped);
  std::vector<db::LiveMessageInput> rows;
  // Rows and messages drift apart once a message is left out. With messages A, own, B the rows are
  // A, B and taken is 0, 2, so row 1 sets intakes[2].
  std::vector<std::size_t> taken;  // the index of each row's message
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (!fh_impl::take_in(bot, m)) continue;
    // A missing chat type is stored as "p2p", the same default answer_message uses; the two must
    // stay alike, or a message would be answered as another type than its row shows.
    rows.push_back(db::LiveMessageInput{m.message_id, m.chat_id, m.chat_type.value_or("p2p"), m.sender_open_id,
                                        m.sender_type, m.content, !m.mentions.empty()});
    taken.push_back(i);
  }
  auto stored = db::save_feishu_messages(*db_, bot.bot_id, rows);
  if (!stored) {
    // One by one, so a message that cannot be stored is named and the others still are.
    for (std::size_t k = 0; k < taken.size(); ++k) intakes[taken[k]] = store_row(bot.bot_id, rows[k]);
    return intakes;
  }
  for (std::size_t k = 0; k < taken.size(); ++k) {
    // The flags follow the order of the rows. A false flag is a message id stored before, which
    // keeps its skipped result and so is not answered a second time.
    if ((*stored)[k]) {
      intakes[taken[k]] = Intake::stored;
    } else {
      fh_impl::log_already_received(bot.bot_id, rows[k].message_id);
    }
  }
  return intakes;
}

// The insert itself finds a duplicate, through the unique constraint, so no separate lookup is
// needed that another writer could slip behind.
FeishuMessageHandler::Intake FeishuMessageHandler::store_row(std::int64_t id, const db::LiveMessageInput& row) {
  auto stored = db::save_feishu_message(*db_, id, row.message_id, row.chat_id, row.chat_type, row.sender_open_id,
                                        row.sender_type, row.content, "text", row.is_mention);
  if (!stored) {
    // A redelivered message is already stored and was handled once; a message that could not be
    // stored is not handled, so nothing runs that the history does not show.
    if (db::is_unique_constraint_error(stored.error())) {
      fh_impl::log_already_received(id, row.message_id);
      return Intake::skipped;
    }
    ZLOG_ERROR(fh_impl::kListenerLog, "[feishu:{}] failed to store message {}, not handled: {}", id, row.message_id,
               stored.error().to_string());
    return Intake::failed;
  }
  return Intake::stored;
}

FeishuMessageHandler::Intake FeishuMessageHandler::store_message(const InboundBot& bot,
                                                                 const feishu::ChannelMessage& message) {
  if (!fh_impl::take_in(bot, message)) return Intake::skipped;

  return store_row(bot.bot_id, db::LiveMessageInput{message.message_id, message.chat_id,
                                                    message.chat_type.value_or("p2p"), message.sender_open_id,
                                                    message.sender_type, message.content, !message.mentions.empty()});
}

FeishuMessageHandler::Answer FeishuMessageHandler::answer_message(const InboundBot& bot,
                                                                  const feishu::ChannelMessage& message,
                                                                  std::optional<Arrival> arrived) {
  const std::int64_t id = bot.bot_id;
  const std::string chat_type = message.chat_type.value_or("p2p");
  const bool mentioned = !message.mentions.empty();
  // A view into message.content, passed on to route, so the message must stay alive and unchanged
  // until this call returns.
  const std::string_view trimmed = text::trim(message.content);

  // Senders are checked for every chat type and before the commands.
  auto allowed = db::is_sender_in_whitelist(*db_, id, message.sender_open_id);
  // A refused sender leaves here, before the reaction is asked for, and so sees no sign from the
  // bot. The result is still done, so the caller marks the message handled and does not take it up
  // again.
  if (!allowed) {
    ZLOG_WARN(fh_impl::kListenerLog, "[feishu:{}] whitelist check failed for sender {}, denying: {}", id,
              message.sender_open_id, allowed.error().to_string());
    return Answer::done;
  }
  if (!*allowed) {
    ZLOG_INFO(fh_impl::kListenerLog, "[feishu:{}] sender {} not in whitelist ({} chat), skipping", id,
              message.sender_open_id, chat_type);
    return Answer::done;
  }

  // Asked for beside the answering, never waited for: the message's quiet period counts from its
  // arrival, whatever the platform does with its reaction.
  const std::shared_ptr<ReactionMark> mark = outbound_->mark_message(id, message.message_id, "THUMBSUP");

  // The whole trimmed text must match: "/feishupush now" is no built-in command and goes on to
  // route like any other slash text. Both commands come before the chat switches, so "/sethome"
  // still works where responses are off, and can turn them on. They take the mark away themselves,
  // hence the direct returns.
  if (trimmed == "/feishupush") {
    handle_feishupush(id, chat_type, message.sender_open_id, message.chat_id, message.message_id, mark);
    return Answer::done;
  }
  if (trimmed == "/sethome") {
    handle_sethome(id, chat_type, message.sender_open_id, message.chat_id, message.message_id, mark);
    return Answer::done;
  }

  const bool queued = route(bot, message, chat_type, mentioned, trimmed, arrived);

  outbound_->unmark_message(mark);
  return queued ? Answer::queued : Answer::done;
}

bool FeishuMessageHandler::route(const InboundBot& bot, const feishu::ChannelMessage& message,
                                 const std::string& chat_type, bool mentioned, std::string_view trimmed,
                                 std::optional<Arrival> arrived) {
  const std::int64_t id = bot.bot_id;
  // A chat type other than "p2p" and "group" has no switch here and is decided by the response
  // switch below.
  if (chat_type == "p2p") {
    if (!bot.config.dm_enabled) return false;
  } else if (chat_type == "group") {
    if (!bot.config.group_enabled) return false;
    if (bot.config.group_require_mention && !mentioned) return false;
  }

  auto enabled = db::get_feishu_response_enabled(*db_, id, chat_type);
  // A failed read counts as disabled, so a database error leads to silence rather than to an
  // unwanted run.
  if (!enabled || !*enabled) {
    ZLOG_INFO(fh_impl::kListenerLog, "[feishu:{}] message response is disabled for {} chat type", id, chat_type);
    return false;
  }

  auto base = [&] {
    PendingMessage p;
    p.chat_id = message.chat_id;
    p.chat_type = chat_type;
    p.sender_open_id = message.sender_open_id;
    p.message_id = message.message_id;
    p.bot_id = id;
    p.arrived = arrived;
    return p;
  };

  const char* default_context = "message debounce";
  // Set once a rule matched, whether or not anything was queued, and it shuts off the default
  // response. The variable `queued` is the separate answer for the caller: true only after
  // enqueue_ was called.
  bool queued_or_done = false;
  bool queued = false;
  if (auto command = parse_slash_command(trimmed)) {
    // Plain names, not a structured binding: the lambda below captures `name`.
    const std::string_view name = command->first;
    const std::string_view args = command->second;
    std::optional<SlashCommandRule> rule;
    // The rule is copied out because the configuration may be read only inside the callback, under
    // its lock; the database work below then runs without holding it. The first enabled rule whose
    // command equals the name exactly, slash included, wins.
    config_([&](const Config& config) {
      for (const auto& r : config.slash_command_rules) {
        if (r.enabled && r.slash_command == name) {
          rule = r;
          break;
        }
      }
    });
    if (rule) {
      queued_or_done = true;
      if (!args.empty()) {
        auto todo = db::get_todo(*db_, rule->todo_id);
        if (!todo) {
          ZLOG_ERROR(fh_impl::kListenerLog, "Failed to fetch todo {} for slash command: {}", rule->todo_id,
                     todo.error().to_string());
        } else if (*todo) {
          PendingMessage p = base();
          p.text = std::string(args);
          p.prompt = (*todo)->prompt;
          p.executor = (*todo)->executor;
          p.trigger_type = "slash_command";
          p.todo_id = rule->todo_id;
          // The message is rebuilt with one space between name and arguments, so "/run   a b"
          // gives the raw_message "/run a b", while content and message both hold "a b".
          std::string raw = std::string(name) + " " + std::string(args);
          p.params = std::map<std::string, std::string>{{"content", std::string(args)},
                                                        {"message", std::string(args)},
                                                        {"raw_message", std::string(text::trim(raw))},
                                                        {"slash_command", std::string(name)}};
          enqueue_(std::move(p));
          queued = true;
        }
      }
    } else {
      // Changes only the wording of a later error line, for slash text that matched no rule. Such
      // text goes on to the default response whole, its slash included.
      default_context = "debounce";
    }
  }

  if (!queued_or_done) {
    std::optional<std::int64_t> todo_id;
    config_([&](const Config& config) { todo_id = config.default_response_todo_id; });
    if (todo_id && !trimmed.empty()) {
      std::string prompt;
      auto todo = db::get_todo(*db_, *todo_id);
      if (!todo)
        ZLOG_ERROR(fh_impl::kListenerLog, "Failed to fetch todo {} for {}: {}", *todo_id, default_context,
                   todo.error().to_string());
      else if (*todo)
        prompt = (*todo)->prompt;
      PendingMessage p = base();
      p.text = std::string(trimmed);
      p.prompt = std::move(prompt);
      p.trigger_type = "default_response";
      p.todo_id = *todo_id;
      enqueue_(std::move(p));
      queued = true;
    }
  }

  if (bot.config.echo_reply) {
    if (chat_type == "p2p")
      ZLOG_INFO(fh_impl::kListenerLog, "[feishu:{}] 收到私聊消息: sender={}, content={}", id, message.sender_open_id,
                fh_impl::log_preview(trimmed));
    else if (chat_type == "group")
      ZLOG_INFO(fh_impl::kListenerLog, "[feishu:{}] 收到群聊消息: channel={}, sender={}, content={}", id,
                message.chat_id, message.sender_open_id, fh_impl::log_preview(trimmed));
  }
  return queued;
}

void FeishuMessageHandler::handle_feishupush(std::int64_t bot_id, const std::string& chat_type,
                                             const std::string& sender_open_id, const std::string& chat_id,
                                             const std::string& /*message_id*/,
                                             const std::shared_ptr<ReactionMark>& mark) {
  fh_impl::ReplyDestination to = fh_impl::reply_destination(chat_type, sender_open_id, chat_id);
  std::string current = "disabled";
  if (auto row = db::get_feishu_push_target(*db_, bot_id); row && *row) current = (*row)->push_level;
  // Each use moves one step round: disabled, result_only, all, disabled. A bot without a stored
  // target counts as disabled, so its first use gives result_only; an unknown level goes to
  // disabled.
  std::string next = current == "result_only" ? "all"
                     : current == "all"       ? "disabled"
                     : current == "disabled"  ? "result_only"
                                              : "disabled";
  // The level is written before the reply is queued, so the chat is told of a new level only once
  // it is stored.
  if (auto stored = db::set_push_level(*db_, bot_id, next); stored) {
    outbound_->send_text(bot_id, to.receive_id, to.receive_id_type, feishupush_reply(next));
    ZLOG_INFO(fh_impl::kListenerLog, "[feishu:{}] /feishupush: push level changed to {} for bot_id={}", bot_id, next,
              bot_id);
  } else {
    ZLOG_ERROR(fh_impl::kListenerLog, "[feishu:{}] /feishupush update failed: {}", bot_id, stored.error().to_string());
    outbound_->send_text(bot_id, to.receive_id, to.receive_id_type, std::string(kCommandFailedReply));
  }
  outbound_->unmark_message(mark);
}

void FeishuMessageHandler::handle_sethome(std::int64_t bot_id, const std::string& chat_type,
                                          const std::string& sender_open_id, const std::string& chat_id,
                                          const std::string& /*message_id*/,
                                          const std::shared_ptr<ReactionMark>& mark) {
  const bool private_chat = chat_type == "p2p";
  const std::string target_type = private_chat ? "p2p" : "group";
  // Every chat type but "p2p" is treated as a group here, matching target_type, so the home, the
  // push target and the response switch all concern the same kind of chat.
  fh_impl::ReplyDestination home = fh_impl::reply_destination(private_chat ? "p2p" : "group", sender_open_id, chat_id);
  std::optional<std::string> home_chat = private_chat ? std::nullopt : std::optional<std::string>(chat_id);

  // The writes below are separate, and each is tried even after an earlier one failed. Each
  // failure has its own log line, and a single one is enough to turn the reply into the failure
  // text.
  bool ok = true;
  if (auto r = db::set_feishu_home(*db_, bot_id, sender_open_id, home_chat, home.receive_id, home.receive_id_type); r) {
    ZLOG_INFO(fh_impl::kListenerLog, "[feishu:{}] /sethome by {} → {} ({})", bot_id, sender_open_id, home.receive_id,
              home.receive_id_type);
  } else {
    ok = false;
    ZLOG_ERROR(fh_impl::kListenerLog, "[feishu:{}] /sethome failed: {}", bot_id, r.error().to_string());
  }
  if (private_chat) {
    if (auto r = db::set_p2p_receive_id(*db_, bot_id, sender_open_id); !r) {
      ok = false;
      ZLOG_ERROR(fh_impl::kListenerLog, "[feishu:{}] set p2p push target failed: {}", bot_id, r.error().to_string());
    }
  } else if (auto r = db::set_group_chat_id(*db_, bot_id, chat_id); !r) {
    ok = false;
    ZLOG_ERROR(fh_impl::kListenerLog, "[feishu:{}] set group push target failed: {}", bot_id, r.error().to_string());
  }
  // The pushes follow the chat just chosen: the receive-id type selects which id they use.
  if (auto r = db::set_receive_id_type(*db_, bot_id, home.receive_id_type); !r) {
    ok = false;
    ZLOG_ERROR(fh_impl::kListenerLog, "[feishu:{}] set push receive id type failed: {}", bot_id, r.error().to_string());
  }
  // Turns on answers for the kind of chat the command came from only; route reads this same switch
  // for later messages.
  if (auto r = db::set_feishu_response_enabled(*db_, bot_id, target_type, true); !r) {
    ok = false;
    ZLOG_ERROR(fh_impl::kListenerLog, "[feishu:{}] enable response failed: {}", bot_id, r.error().to_string());
  }

  fh_impl::ReplyDestination to = fh_impl::reply_destination(chat_type, sender_open_id, chat_id);
  outbound_->send_text(bot_id, to.receive_id, to.receive_id_type,
                       ok ? sethome_reply(private_chat, chat_id) : std::string(kCommandFailedReply));
  outbound_->unmark_message(mark);
}

}  // namespace zub
