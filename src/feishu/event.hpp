// The event layer of the long connection: the generic envelope (`EventContext`), the typed
// event records, the processors and `EventDispatcherHandler`, which routes a payload by its
// event key ("p2.im.message.receive_v1", ...) to the processor registered for it.
// A built dispatcher is immutable; it and its processors run on the session's thread, one
// payload at a time. Callbacks must not block.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace zub::feishu {

struct EventHeader {
  std::optional<std::string> event_id, event_type, create_time, token, app_id, tenant_key;
};

struct UserId {
  std::optional<std::string> union_id, user_id, open_id;
};

struct EventSender {
  UserId sender_id;
  std::optional<std::string> sender_type;
  std::optional<std::string> tenant_key;
};

struct MentionEvent {
  std::string key;
  UserId id;
  std::string name;
  std::string tenant_key;
};

struct EventMessage {
  std::string message_id;
  std::optional<std::string> root_id;
  std::optional<std::string> parent_id;
  std::string create_time;
  std::string update_time;
  std::string chat_id;
  std::optional<std::string> thread_id;
  std::string chat_type;
  std::string message_type;
  std::string content;
  std::optional<std::vector<MentionEvent>> mentions;
  std::optional<std::string> user_agent;
};

struct P2ImMessageReceiveV1Data {
  EventSender sender;
  EventMessage message;
};

struct P2ImMessageReceiveV1 {
  std::string schema;
  EventHeader header;
  P2ImMessageReceiveV1Data event;
};

struct P2ImMessageReactionV1Data {
  std::optional<EventSender> sender;
  std::string message_id;
  std::optional<std::string> chat_id;
  json::ordered_json reaction_type;  // null when absent
  std::optional<std::string> create_time;
};

struct P2ImMessageReactionV1 {
  std::string schema;
  EventHeader header;
  P2ImMessageReactionV1Data event;
};
using P2ImMessageReactionCreatedV1 = P2ImMessageReactionV1;
using P2ImMessageReactionDeletedV1 = P2ImMessageReactionV1;

struct EventContext {
  std::optional<std::string> ts, uuid, token, type, schema;
  std::optional<EventHeader> header;
  json::ordered_json event;  // an object
};

// Readers with the record rules of the event layer; errors are the reader's texts
// ("missing field `update_time`", "invalid type: ..., expected struct EventMessage").
Expected<EventContext, std::string> read_event_context(std::string_view payload);
Expected<P2ImMessageReceiveV1, std::string> read_message_receive(std::string_view payload);
Expected<P2ImMessageReactionV1, std::string> read_reaction(std::string_view payload);

// The routing key of an envelope: "p2.{header.event_type}", "p1.{compact JSON of event.type}"
// or ".{type}", absent parts as "".
std::string event_key(const EventContext& context);

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual Expected<void, std::string> handle(std::string_view payload) = 0;
};

using MessageReceiveCallback = std::function<void(const P2ImMessageReceiveV1&)>;
using ReactionCallback = std::function<void(const P2ImMessageReactionV1&)>;

class EventDispatcherHandler;

class EventDispatcherHandlerBuilder {
 public:
  // Each fails with "processor already registered, type: {key}" when the key is taken; the
  // builder (and the callback) are then released.
  Expected<EventDispatcherHandlerBuilder, std::string> register_p2_im_message_receive_v1(MessageReceiveCallback cb) &&;
  Expected<EventDispatcherHandlerBuilder, std::string> register_p2_im_message_reaction_created_v1(
      ReactionCallback cb) &&;
  Expected<EventDispatcherHandlerBuilder, std::string> register_p2_im_message_reaction_deleted_v1(
      ReactionCallback cb) &&;
  EventDispatcherHandler build() &&;

 private:
  Expected<EventDispatcherHandlerBuilder, std::string> add(std::string key, std::unique_ptr<EventHandler> handler);
  std::map<std::string, std::unique_ptr<EventHandler>> processors_;
};

class EventDispatcherHandler {
 public:
  static EventDispatcherHandlerBuilder builder() { return {}; }

  // Routes one complete event payload; synchronous. Errors: the reader's text, or
  // "event processor {key} not found" (message-read events succeed after a DEBUG line).
  Expected<void, std::string> do_without_validation(std::string payload) const;

 private:
  friend class EventDispatcherHandlerBuilder;
  std::shared_ptr<const std::map<std::string, std::unique_ptr<EventHandler>>> processors_;
};

}  // namespace zub::feishu
