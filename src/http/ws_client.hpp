// A WebSocket client (ws:// on loopback, wss:// anywhere) for long connections to outside
// services. Asio-free. A connection belongs to one thread: `next` waits for the peer's next
// message or event up to a time-out; `send_binary` writes one binary message. Pings from the
// peer are answered with Pongs of the same data by the connection itself and also reported.
// Incoming messages are limited in size; a larger one ends the connection with an error. When
// the peer breaks the protocol the connection sends Close, waits at most about a second for the
// peer to close TCP and then closes it itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "http/outbound.hpp"

namespace zub::http {

struct WsCloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

struct WsMessage {
  enum class Kind {
    binary,  // data: the message
    text,    // data: the message
    ping,    // data: the ping's data (already answered)
    pong,    // data: the pong's data
    close,   // the peer closed; close_frame when it sent a status code
    ended,   // the stream ended without a close handshake
    error,   // reading (or answering a ping) failed; data: the error text
  } kind = Kind::binary;
  std::string data;
  std::optional<WsCloseFrame> close_frame;
};

struct WsClientOptions {
  TlsSettings tls = TlsSettings::from_environment();
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};  // TCP, TLS and upgrade
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::size_t max_message = 17 * 1024 * 1024;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Opens a connection to `url` (proxies as for the HTTPS client). The error text names the
  // failing step.
  static Expected<std::unique_ptr<WsConnection>, std::string> connect(const std::string& url,
                                                                      const WsClientOptions& options);

  // The next message, or none when nothing came within `timeout`. After close, ended or
  // error every later call returns the same kind at once.
  virtual std::optional<WsMessage> next(std::chrono::milliseconds timeout) = 0;

  // Writes one binary message; the error text says why it failed.
  virtual Expected<void, std::string> send_binary(const std::string& data) = 0;

  // Whether the connection is ending on our side after the peer broke the protocol (a bad frame
  // length, reserved bits, a stray continuation, an oversized message): a Close went out (or is
  // going), nothing more can be written, and `next` reports the cause (kind error, naming the
  // rule) within about a second, without waiting for the peer to close TCP.
  virtual bool closing() const { return false; }
};

}  // namespace zub::http
