/*
 * Turns a raw event payload into a call of the matching registered callback. The payload is first
 * decoded into a loose envelope from which a key is built, and the processor found under that key
 * decodes the same payload again into its full typed record. The Describe tables tell the JSON
 * decoder which key fills which member. Processors are registered through a builder that is used
 * up step by step, after which the finished table is read-only and shared between dispatcher
 * copies.
 */
#include "feishu/event.hpp"

#include "common/json_codec.hpp"
#include "common/log.hpp"

namespace zub::json {

// In this and the following tables the strings are the keys of the wire format. A member can be
// renamed freely as long as its string stays, but changing a string changes what is read from the
// payload.
template <>
struct Describe<feishu::EventHeader> {
  static constexpr std::string_view name = "EventHeader";
  static constexpr auto fields = std::make_tuple(
      field("event_id", &feishu::EventHeader::event_id), field("event_type", &feishu::EventHeader::event_type),
      field("create_time", &feishu::EventHeader::create_time), field("token", &feishu::EventHeader::token),
      field("app_id", &feishu::EventHeader::app_id), field("tenant_key", &feishu::EventHeader::tenant_key));
};
template <>
struct Describe<feishu::UserId> {
  static constexpr std::string_view name = "UserId";
  static constexpr auto fields =
      std::make_tuple(field("union_id", &feishu::UserId::union_id), field("user_id", &feishu::UserId::user_id),
                      field("open_id", &feishu::UserId::open_id));
};
// The sender's id is a nested record, decoded through the UserId table above.
template <>
struct Describe<feishu::EventSender> {
  static constexpr std::string_view name = "EventSender";
  static constexpr auto fields = std::make_tuple(field("sender_id", &feishu::EventSender::sender_id),
                                                 field("sender_type", &feishu::EventSender::sender_type),
                                                 field("tenant_key", &feishu::EventSender::tenant_key));
};
template <>
struct Describe<feishu::MentionEvent> {
  static constexpr std::string_view name = "MentionEvent";
  static constexpr auto fields = std::make_tuple(
      field("key", &feishu::MentionEvent::key), field("id", &feishu::MentionEvent::id),
      field("name", &feishu::MentionEvent::name), field("tenant_key", &feishu::MentionEvent::tenant_key));
};
// The content is taken here as it comes; to_channel_message later interprets it with the help of
// message_type.
template <>
struct Describe<feishu::EventMessage> {
  static constexpr std::string_view name = "EventMessage";
  static constexpr auto fields = std::make_tuple(
      field("message_id", &feishu::EventMessage::message_id), field("root_id", &feishu::EventMessage::root_id),
      field("parent_id", &feishu::EventMessage::parent_id), field("create_time", &feishu::EventMessage::create_time),
      field("update_time", &feishu::EventMessage::update_time), field("chat_id", &feishu::EventMessage::chat_id),
      field("thread_id", &feishu::EventMessage::thread_id), field("chat_type", &feishu::EventMessage::chat_type),
      field("message_type", &feishu::EventMessage::message_type), field("content", &feishu::EventMessage::content),
      field("mentions", &feishu::EventMessage::mentions), field("user_agent", &feishu::EventMessage::user_agent));
};
template <>
struct Describe<feishu::P2ImMessageReceiveV1Data> {
  static constexpr std::string_view name = "P2ImMessageReceiveV1Data";
  static constexpr auto fields = std::make_tuple(field("sender", &feishu::P2ImMessageReceiveV1Data::sender),
                                                 field("message", &feishu::P2ImMessageReceiveV1Data::message));
};
template <>
struct Describe<feishu::P2ImMessageReceiveV1> {
  static constexpr std::string_view name = "P2ImMessageReceiveV1";
  static constexpr auto fields = std::make_tuple(field("schema", &feishu::P2ImMessageReceiveV1::schema),
                                                 field("header", &feishu::P2ImMessageReceiveV1::header),
                                                 field("event", &feishu::P2ImMessageReceiveV1::event));
};
// Used for reactions being added and being removed alike, as both events are read into the same
// record.
template <>
struct Describe<feishu::P2ImMessageReactionV1Data> {
  static constexpr std::string_view name = "P2ImMessageReactionV1Data";
  static constexpr auto fields =
      std::make_tuple(field("sender", &feishu::P2ImMessageReactionV1Data::sender),
                      field("message_id", &feishu::P2ImMessageReactionV1Data::message_id),
                      field("chat_id", &feishu::P2ImMessageReactionV1Data::chat_id),
                      field("reaction_type", &feishu::P2ImMessageReactionV1Data::reaction_type, kDefault),
                      field("create_time", &feishu::P2ImMessageReactionV1Data::create_time));
};
template <>
struct Describe<feishu::P2ImMessageReactionV1> {
  static constexpr std::string_view name = "P2ImMessageReactionV1";
  static constexpr auto fields = std::make_tuple(field("schema", &feishu::P2ImMessageReactionV1::schema),
                                                 field("header", &feishu::P2ImMessageReactionV1::header),
                                                 field("event", &feishu::P2ImMessageReactionV1::event));
};
// Covers two envelope shapes at once: one identified by schema and header, the other by uuid. The
// event body stays generic JSON, so an envelope can be read before its event type is known.
template <>
struct Describe<feishu::EventContext> {
  static constexpr std::string_view name = "EventContext";
  static constexpr auto fields =
      std::make_tuple(field("ts", &feishu::EventContext::ts), field("uuid", &feishu::EventContext::uuid),
                      field("token", &feishu::EventContext::token), field("type", &feishu::EventContext::type),
                      field("schema", &feishu::EventContext::schema), field("header", &feishu::EventContext::header),
                      field("event", &feishu::EventContext::event));
};

}  // namespace zub::json

namespace zub::feishu {

namespace event_impl {

constexpr const char* kTarget = "zub::feishu::sdk::event";

// Shared by the readers below; it reduces the decoder's error to text, the error type used
// throughout dispatching.
template <class T>
Expected<T, std::string> read_record(std::string_view payload) {
  auto r = json::decode<T>(payload);
  if (!r) return unexpected(r.error().to_string());
  return std::move(*r);
}

// Decodes the payload and runs the callback on the calling thread, so handle returns only after
// the callback has. A payload that does not decode returns the error and the callback is not run.
// With an empty callback the payload is still decoded, and a bad one still reported.
class MessageReceiveProcessor final : public EventHandler {
 public:
  explicit MessageReceiveProcessor(MessageReceiveCallback cb) : cb_(std::move(cb)) {}
  Expected<void, std::string> handle(std::string_view payload) override {
    ZUB_ASSIGN_OR_RETURN(auto event, read_message_receive(payload));
    if (cb_) cb_(event);
    return {};
  }

 private:
  MessageReceiveCallback cb_;
};

// Serves both reaction events; they are told apart by the key under which an instance is
// registered, each with its own callback.
class ReactionProcessor final : public EventHandler {
 public:
  explicit ReactionProcessor(ReactionCallback cb) : cb_(std::move(cb)) {}
  Expected<void, std::string> handle(std::string_view payload) override {
    ZUB_ASSIGN_OR_RETURN(auto event, read_reaction(payload));
    if (cb_) cb_(event);
    return {};
  }

 private:
  ReactionCallback cb_;
};

}  // namespace event_impl

// The check on the body is made here because the decoder accepts other JSON values for it, while
// event_key looks up a member in it and needs an object.
Expected<EventContext, std::string> read_event_context(std::string_view payload) {
  auto r = event_impl::read_record<EventContext>(payload);
  if (r && !r->event.is_object()) {
    return unexpected(std::string("event: invalid type: ") + r->event.type_name() + ", expected a map");
  }
  return r;
}

Expected<P2ImMessageReceiveV1, std::string> read_message_receive(std::string_view payload) {
  return event_impl::read_record<P2ImMessageReceiveV1>(payload);
}

Expected<P2ImMessageReactionV1, std::string> read_reaction(std::string_view payload) {
  return event_impl::read_record<P2ImMessageReactionV1>(payload);
}

// Builds the key that processors are registered under. A schema takes precedence: with event_type
// "im.message.receive_v1" in the header the key is "p2.im.message.receive_v1". Failing that, a
// uuid gives "p1." plus the type found inside the event body. With neither, the prefix is empty,
// so a top-level type "x" gives ".x". A missing type leaves nothing after the dot.
std::string event_key(const EventContext& c) {
  std::string prefix;
  std::string type;
  if (c.schema) {
    prefix = "p2";
    if (c.header && c.header->event_type) type = *c.header->event_type;
  } else if (c.uuid) {
    prefix = "p1";
    auto it = c.event.find("type");
    if (it != c.event.end()) {
      std::string out;
      json::Writer w(out);
      // The value is written out as JSON, so a type that is not a string also yields a key instead
      // of an error.
      w.value(*it);
      type = out;
    }
  } else if (c.type) {
    type = *c.type;
  }
  return prefix + "." + type;
}

// Refuses a second processor for the same key, so an earlier registration is not silently
// replaced. On success the builder itself is moved into the result, and the caller must go on with
// that one.
Expected<EventDispatcherHandlerBuilder, std::string> EventDispatcherHandlerBuilder::add(
    std::string key, std::unique_ptr<EventHandler> handler) {
  if (processors_.count(key)) return unexpected("processor already registered, type: " + key);
  processors_.emplace(std::move(key), std::move(handler));
  return std::move(*this);
}

// The string has to equal what event_key produces for this event; if the two differ, the processor
// is not found. The same holds for the two registrations below.
Expected<EventDispatcherHandlerBuilder, std::string> EventDispatcherHandlerBuilder::register_p2_im_message_receive_v1(
    MessageReceiveCallback cb) && {
  return add("p2.im.message.receive_v1", std::make_unique<event_impl::MessageReceiveProcessor>(std::move(cb)));
}

Expected<EventDispatcherHandlerBuilder, std::string>
EventDispatcherHandlerBuilder::register_p2_im_message_reaction_created_v1(ReactionCallback cb) && {
  return add("p2.im.message.reaction.created_v1", std::make_unique<event_impl::ReactionProcessor>(std::move(cb)));
}

Expected<EventDispatcherHandlerBuilder, std::string>
EventDispatcherHandlerBuilder::register_p2_im_message_reaction_deleted_v1(ReactionCallback cb) && {
  return add("p2.im.message.reaction.deleted_v1", std::make_unique<event_impl::ReactionProcessor>(std::move(cb)));
}

// The table moves into a shared pointer to a const map. Copies of the handler then share one set
// of processors, and no entry can be added or removed after this point.
EventDispatcherHandler EventDispatcherHandlerBuilder::build() && {
  EventDispatcherHandler d;
  d.processors_ = std::make_shared<const std::map<std::string, std::unique_ptr<EventHandler>>>(std::move(processors_));
  return d;
}

// Reports an unreadable envelope, an unknown event and a processor's failure alike through the
// returned error. Exceptions thrown by a callback are not caught here.
Expected<void, std::string> EventDispatcherHandler::do_without_validation(std::string payload) const {
  ZUB_ASSIGN_OR_RETURN(auto context, read_event_context(payload));
  std::string event_type = context.header && context.header->event_type ? *context.header->event_type : "";
  ZLOG_INFO(event_impl::kTarget, "Received Feishu event: {}", event_type);
  std::string key = event_key(context);
  // The pointer is null in a handler that did not come from build(); such a handler falls through
  // to the cases below.
  if (processors_) {
    auto it = processors_->find(key);
    if (it != processors_->end()) return it->second->handle(payload);
  }
  // This event is expected without a processor, so it counts as handled. The test comes after the
  // lookup, so a processor registered for it would take precedence.
  if (key == "p2.im.message.message_read_v1") {
    ZLOG_DEBUG(event_impl::kTarget, "Ignoring Feishu event without processor: {}", key);
    return {};
  }
  ZLOG_WARN(event_impl::kTarget, "No event processor found for event: {}", key);
  return unexpected("event processor " + key + " not found");
}

}  // namespace zub::feishu
