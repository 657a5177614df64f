// The HTTP/1.1 server: it accepts on a thread of its own and serves each connection on one of its
// own I/O threads (an io_context each), with blocking handlers on a worker pool of its own.
// `listen`, `start` and `stop` may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/expected.hpp"
#include "http/app.hpp"
#include "http/websocket.hpp"

namespace zub::http {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8088;       // 0 picks a free port
  std::size_t worker_threads = 0;  // 0: as many as the machine has cores, at least 4
  std::size_t io_threads = 0;      // 0: half as many as the machine has cores, at least 1
  std::size_t stall_threads = 0;   // for the handlers that may stall (Blocking::may_stall); 0: 4
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};   // per read of a request
  std::chrono::milliseconds body_timeout{std::chrono::seconds(120)};  // a whole request body, however it trickles in
  // Open connections (WebSockets included) above which a new one is answered 503 and closed;
  // 0: from the descriptor limit (the soft RLIMIT_NOFILE less a reserve for everything else).
  std::size_t max_connections = 0;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};          // keep-alive wait for the next request
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};          // per step of writing a response
  std::chrono::milliseconds websocket_write_timeout{kWebSocketWriteTimeout};  // per WebSocket frame
};

// Which step of opening the listener failed, with the system's text.
struct ListenError {
  enum class Step { bind, listen } step;
  std::string message;
};

// The connection cap for a descriptor limit: what is left after a reserve for the database,
// agents' pipes, files and the runtime (an eighth of the limit, at least 64), at least 16.
std::size_t connection_cap_for(std::uint64_t descriptor_limit);

// Accepts connections on one address, reads requests with time-outs, runs the application on
// the worker pool (handlers may block; those that never block run on the I/O thread, those
// that may stall on a smaller pool of their own, so they never hold up the others) and
// writes one response at a time per connection,
// keeping connections alive when the client allows it. A body over the limit is left unread
// (drained or the connection closed afterwards). WebSocket upgrades go to their route.
class Server {
 public:
  Server(std::shared_ptr<const App> app, ServerOptions options);
  ~Server();  // stops and waits for the worker threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens, binds (SO_REUSEADDR) and listens (backlog 128).
  Expected<void, ListenError> listen();
  // The bound port (useful with port 0); 0 before listen.
  std::uint16_t port() const;
  // Starts the I/O threads and the accept loop on a thread of its own; each connection runs on
  // one I/O thread, the next in turn.
  void start();
  // Closes the listener and every open connection.
  void stop();

  struct State;  // the transport's own; shared with the running coroutines

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zub::http
