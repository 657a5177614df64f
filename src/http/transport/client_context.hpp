// The one io_context of the outbound clients: every HTTP(S) request of the process runs on it,
// on its one thread ("zub-outbound"), and every name lookup of the outbound clients goes through
// its resolver, whose thread ("zub-resolve") Asio makes once. Both are made at the first use and
// live as long as the process, so a request makes no thread and waits for none to end.
// Thread-safe: client_io() and resolve_before may be called from any thread, though never from
// the client thread itself (resolve_before waits for it). Internal to src/http/transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/expected.hpp"

namespace zub::http::transport {

// The client context, made (with its threads) at the first call. Throws std::system_error when
// the system has no thread to give; a later call tries again.
boost::asio::io_context& client_io();

// Looks `host` and `port` up on the client context and waits for the answer until `deadline`:
// "timed out" after it (the lookup then ends on its own), else the resolver's error text.
Expected<boost::asio::ip::tcp::resolver::results_type, std::string> resolve_before(
    const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

}  // namespace zub::http::transport
