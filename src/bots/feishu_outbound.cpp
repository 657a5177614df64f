/*
 * Builds the HTTP requests for three bot calls (send a text, add a reaction, remove a reaction),
 * sends them through the shared BotRestAccess and turns the replies into log lines and a callback.
 * The three calls run the same chain: base URL, then tenant token, then the request, and a missing
 * link ends it early. The later links run in callbacks, so the closures own what they need and do
 * not point back at the FeishuOutbound object. The caller's `done` travels along the chain and is
 * run on the early exits as well as after the reply.
 */
#include "bots/feishu_outbound.hpp"

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "common/log.hpp"

namespace zub {

namespace feishu_outbound_impl {

constexpr const char* kOutboundLog = "zub::services::feishu_listener";

std::vector<std::pair<std::string, std::string>> headers(const std::string& token, bool json_body) {
  std::vector<std::pair<std::string, std::string>> out{{"Authorization", "Bearer " + token}};
  if (json_body) out.emplace_back("Content-Type", "application/json");
  return out;
}

// The reply body as JSON; a body that is not JSON is none.
std::optional<json::ordered_json> reply_json(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Success as the reply's body states it: an object whose `code` is the integer 0. A list, a
// missing `code` or the text "0" counts as failure, so a reply of another shape is not taken for
// success.
bool code_is_zero(const json::ordered_json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("code");
  return it != v.end() && it->is_number_integer() && *it == 0;
}

std::string compact(const json::ordered_json& v) {
  std::string out;
  json::Writer(out).value(v);
  return out;
}

// A call the platform never answered, named by what it was for: the client's text says whether
// the platform may have acted on it all the same (nothing sends it again).
void warn_unanswered(std::int64_t bot_id, const std::string& what, const std::string& error) {
  ZLOG_WARN(kOutboundLog, "[feishu:{}] {} got no answer: {}", bot_id, what, error);
}

std::string text_to(const std::string& receive_id, const std::string& receive_id_type) {
  return "text to " + receive_id_type + " " + receive_id;
}

}  // namespace feishu_outbound_impl

namespace fo_impl = feishu_outbound_impl;

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned because `c >> 4` is used as an index: a signed byte of 0x80 or
  // above would be negative and fall outside kHex.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      // One byte becomes three characters, high half first: '/' is 0x2F, so it gives kHex[2] and
      // kHex[15], "%2F". A character of several UTF-8 bytes is encoded byte by byte.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string status_display(const RestReply& reply) {
  std::string out = std::to_string(reply.status);
  if (!reply.reason.empty()) out += " " + reply.reason;
  return out;
}

RestRequest FeishuOutbound::text_message_request(const std::string& base_url, const std::string& token,
                                                 const std::string& receive_id, const std::string& receive_id_type,
                                                 const std::string& text) {
  // The message is JSON inside JSON: this inner object is finished first, then written as a string
  // value of the outer body, which escapes its quotes. The text hi gives the content
  // {"text":"hi"}, and the body holds "content":"{\"text\":\"hi\"}".
  std::string content;
  {
    json::Writer w(content);
    w.raw("{");
    w.key("text");
    w.string(text);
    w.raw("}");
  }
  std::string body;
  json::Writer w(body);
  w.raw("{");
  w.key("content");
  w.string(content);
  w.raw(",");
  w.key("msg_type");
  w.string("text");
  w.raw(",");
  w.key("receive_id");
  w.string(receive_id);
  w.raw("}");
  // Only the receiver's type goes into the URL; the id itself is in the body, where the writer
  // puts it as a JSON string.
  return RestRequest{"POST", base_url + "/open-apis/im/v1/messages?receive_id_type=" + percent_encode(receive_id_type),
                     fo_impl::headers(token, true), std::move(body)};
}

namespace feishu_outbound_impl {
void log_sent_text(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                   const Expected<RestReply, std::string>& reply) {
  if (!reply) {
    ZLOG_ERROR(kOutboundLog, "[feishu:{}] send_text request failed: {}", bot_id, reply.error());
    warn_unanswered(bot_id, text_to(receive_id, receive_id_type), reply.error());
    return;
  }
  if (reply->status < 200 || reply->status > 299) {
    ZLOG_ERROR(kOutboundLog, "[feishu:{}] send_text failed: status={}", bot_id, status_display(*reply));
    return;
  }
  ZLOG_DEBUG(kOutboundLog, "[feishu:{}] send_text ok to {} ({})", bot_id, receive_id, receive_id_type);
}
}  // namespace feishu_outbound_impl

// `done` takes no argument, so the caller learns that the call is over but not whether the text
// was accepted; that is told only in the log.
void FeishuOutbound::send_text_async(std::int64_t bot_id, const std::string& receive_id,
                                     const std::string& receive_id_type, const std::string& text,
                                     std::function<void()> done) {
  auto base = rest_->base_url(bot_id);
  // Without a base URL `done` runs right here, before this method returns, so a caller must not
  // hold a lock that `done` needs.
  if (!base) return done();
  // The closure holds its own shared pointer to the access object and copies of the strings, as
  // this object and the caller's references may be gone when the token arrives. It is `mutable`
  // because `done` is moved on into the reply handler, which also means that it may run only once.
  rest_->tenant_token_async(bot_id, [rest = rest_, bot_id, receive_id, receive_id_type, text, base = std::move(*base),
                                     done = std::move(done)](std::optional<std::string> token) mutable {
    if (!token) return done();
    rest->send_async(
        text_message_request(base, *token, receive_id, receive_id_type, text),
        [bot_id, receive_id, receive_id_type, done = std::move(done)](Expected<RestReply, std::string> reply) {
          fo_impl::log_sent_text(bot_id, receive_id, receive_id_type, reply);
          done();
        });
  });
}

namespace feishu_outbound_impl {

// The message id is percent-encoded because it forms one path segment: an id "a/b" becomes "a%2Fb"
// and cannot split the path.
RestRequest add_reaction_request(const std::string& base, const std::string& token, const std::string& message_id,
                                 const std::string& emoji_type) {
  std::string body;
  {
    json::Writer w(body);
    w.raw("{");
    w.key("reaction_type");
    w.raw("{");
    w.key("emoji_type");
    w.string(emoji_type);
    // Closes both objects, giving {"reaction_type":{"emoji_type":"X"}} for the emoji type X.
    w.raw("}}");
  }
  return RestRequest{"POST", base + "/open-apis/im/v1/messages/" + percent_encode(message_id) + "/reactions",
                     headers(token, true), std::move(body)};
}

// The id of the reaction a reply added to `message_id`, or none (logged).
std::optional<std::string> added_reaction(std::int64_t bot_id, const std::string& message_id,
                                          const std::string& emoji_type,
                                          const Expected<RestReply, std::string>& reply) {
  if (!reply) {
    ZLOG_ERROR(kOutboundLog, "[feishu:{}] add_reaction request failed: {}", bot_id, reply.error());
    warn_unanswered(bot_id, "reaction " + emoji_type + " on message " + message_id, reply.error());
    return std::nullopt;
  }
  // The body decides, not the HTTP status: an error status with a JSON body still gets as far as
  // the code check, where status and body are logged together.
  auto parsed = json::parse(reply->body);
  if (!parsed) {
    ZLOG_ERROR(kOutboundLog, "[feishu:{}] add_reaction parse failed: {}", bot_id, parsed.error().to_string());
    return std::nullopt;
  }
  if (!code_is_zero(*parsed)) {
    ZLOG_ERROR(kOutboundLog, "[feishu:{}] add_reaction API error (status={}): {}", bot_id, status_display(*reply),
               compact(*parsed));
    return std::nullopt;
  }
  std::optional<std::string> reaction_id;
  // A zero code without a text `reaction_id` under `data` still counts as success and is logged as
  // None; the caller then gets none, just as after a failure. The reply
  // {"code":0,"data":{"reaction_id":"r1"}} gives r1.
  auto data = parsed->find("data");
  if (data != parsed->end() && data->is_object()) {
    auto id = data->find("reaction_id");
    if (id != data->end() && id->is_string()) reaction_id = id->get<std::string>();
  }
  ZLOG_INFO(kOutboundLog, "[feishu:{}] add_reaction {} ok, reaction_id={}", bot_id, emoji_type,
            reaction_id ? "Some(" + json::debug_quote(*reaction_id) + ")" : std::string("None"));
  return reaction_id;
}

RestRequest delete_reaction_request(const std::string& base, const std::string& token, const std::string& message_id,
                                    const std::string& reaction_id) {
  // Both ids are path segments and are encoded separately, so the slash written between them
  // remains a separator. There is no body, hence no content type.
  return RestRequest{
      "DELETE",
      base + "/open-apis/im/v1/messages/" + percent_encode(message_id) + "/reactions/" + percent_encode(reaction_id),
      headers(token, false),
      {}};
}

void log_deleted_reaction(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id,
                          const Expected<RestReply, std::string>& reply) {
  if (!reply) {
    ZLOG_ERROR(kOutboundLog, "[feishu:{}] delete_reaction request failed: {}", bot_id, reply.error());
    warn_unanswered(bot_id, "removal of reaction " + reaction_id + " from message " + message_id, reply.error());
    return;
  }
  auto parsed = reply_json(reply->body);
  // An unreadable body and a non-zero code share the error line below; the former is shown as
  // "null".
  if (parsed && code_is_zero(*parsed)) {
    ZLOG_INFO(kOutboundLog, "[feishu:{}] delete_reaction ok", bot_id);
    return;
  }
  ZLOG_ERROR(kOutboundLog, "[feishu:{}] delete_reaction API error: {}", bot_id,
             parsed ? compact(*parsed) : std::string("null"));
}

}  // namespace feishu_outbound_impl

void FeishuOutbound::add_reaction_async(std::int64_t bot_id, const std::string& message_id,
                                        const std::string& emoji_type, ReactionAdded done) {
  auto base = rest_->base_url(bot_id);
  if (!base) return done(std::nullopt);
  // The token first (cached, or asked for on the client context), then the call.
  rest_->tenant_token_async(bot_id, [rest = rest_, bot_id, message_id, emoji_type, base = std::move(*base),
                                     done = std::move(done)](std::optional<std::string> token) mutable {
    if (!token) return done(std::nullopt);
    rest->send_async(fo_impl::add_reaction_request(base, *token, message_id, emoji_type),
                     [bot_id, message_id, emoji_type, done = std::move(done)](Expected<RestReply, std::string> reply) {
                       done(fo_impl::added_reaction(bot_id, message_id, emoji_type, reply));
                     });
  });
}

// Needs the reaction id that add_reaction_async handed to its callback. `done` is run whether or
// not the removal worked, so it is no proof that the reaction is gone.
void FeishuOutbound::delete_reaction_async(std::int64_t bot_id, const std::string& message_id,
                                           const std::string& reaction_id, std::function<void()> done) {
  auto base = rest_->base_url(bot_id);
  if (!base) return done();
  rest_->tenant_token_async(bot_id, [rest = rest_, bot_id, message_id, reaction_id, base = std::move(*base),
                                     done = std::move(done)](std::optional<std::string> token) mutable {
    if (!token) return done();
    rest->send_async(fo_impl::delete_reaction_request(base, *token, message_id, reaction_id),
                     [bot_id, message_id, reaction_id, done = std::move(done)](Expected<RestReply, std::string> reply) {
                       fo_impl::log_deleted_reaction(bot_id, message_id, reaction_id, reply);
                       done();
                     });
  });
}

}  // namespace zub
