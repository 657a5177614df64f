// The one io_context of the outbound clients and what they share: every HTTP(S) request of the
// process runs on it, on its one thread ("zub-outbound"), asynchronously from end to end, so a
// request waiting for its peer holds no other. Host names are looked up on the look-up threads of
// host_lookups.hpp ("zub-resolve"), never on the client thread, and one slow look-up holds only
// the callers of its own host. The client TLS context of a set of trust settings is built once,
// off every caller's thread (the one of the environment's settings on the client thread before it
// serves its first request, another at its first need), and shared by every request and
// connection of the process. All of it is made at the first use and lives as long as the process,
// so a request makes no thread and waits for none to end.
// Thread-safe: every function may be called from any thread, though resolve_before never from the
// client thread (it waits); async_lookup calls back on the client thread. Internal to
// src/http/transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/expected.hpp"
#include "http/outbound.hpp"

namespace zub::http::transport {

// The client context, made (with its threads) at the first call. Throws std::system_error when
// the system has no thread to give; a later call tries again.
boost::asio::io_context& client_io();

// Looks `host` and `port` up and waits for the answer until `deadline`: "timed out" after it
// (the look-up then ends on its own), else the resolver's error text.
Expected<boost::asio::ip::tcp::resolver::results_type, std::string> resolve_before(
    const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// Looks `host` and `port` up without waiting; `done` is called on the client thread.
void async_lookup(const std::string& host, std::uint16_t port,
                  std::function<void(boost::system::error_code, boost::asio::ip::tcp::resolver::results_type)> done);

// The shared client TLS context for `tls`: it verifies peers against the system store and
// `tls.extra_ca_file`. Built at the first call for these settings (a changed authority file
// counts as other settings), the same one returned after; a failure is not kept, so the next
// call tries again.
Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> client_tls_context(const TlsSettings& tls);

// How many client TLS contexts the process has built so far.
std::size_t client_tls_contexts_built();

}  // namespace zub::http::transport
