// Writing an answer whose body is made as it is sent (Response::stream): chunked transfer coding
// (for HTTP/1.0, which has no chunks, the bare bytes, the end of the body marked by closing the
// connection and a body cut short by resetting it), each part asked of the source on the worker
// pool while the part before it is written, so that a connection holds at most two parts, and
// nothing else, between its writes.
#include <array>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "http/body_stream.hpp"
#include "http/transport/transport.hpp"

namespace zub::http::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace streamed_body_impl {

// One part asked of the source, in the buffer given (its room kept from an earlier part).
struct Part {
  std::string bytes;
  bool more = false;
  std::optional<std::string> error;
};

asio::awaitable<Part> next_part(std::shared_ptr<BodySource> source, std::string buffer) {
  Part part;
  part.bytes = std::move(buffer);
  part.bytes.clear();
  try {
    auto more = source->next(part.bytes);
    if (more)
      part.more = *more;
    else
      part.error = std::move(more).error();
  } catch (const std::exception& e) {
    part.error = e.what();
  }
  co_return part;
}

// Writes the buffers whole; the time-out applies to each step, so a slow reader that makes
// progress is not cut off. False when the connection failed.
template <class Buffers>
asio::awaitable<bool> write_all(beast::tcp_stream& stream, const Buffers& buffers, std::chrono::milliseconds timeout) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    stream.expires_after(timeout);
    auto [ec, n] = co_await stream.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    rest.consume(n);
  }
  co_return true;
}

// One chunk of the chunked coding (or the part's bare bytes when not `chunked`); nothing for an
// empty part (an empty chunk ends the body).
asio::awaitable<bool> write_chunk(beast::tcp_stream& stream, const std::string& part, bool chunked,
                                  std::chrono::milliseconds timeout) {
  if (part.empty()) co_return true;
  if (!chunked) co_return co_await write_all(stream, asio::buffer(part), timeout);
  const std::string size_line = fmt::format("{:x}\r\n", part.size());
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(size_line), asio::buffer(part), asio::buffer("\r\n", 2)};
  co_return co_await write_all(stream, buffers, timeout);
}

}  // namespace streamed_body_impl

asio::awaitable<StreamWrite> write_streamed(beast::tcp_stream& stream, Response resp, unsigned version, bool keep_alive,
                                            asio::thread_pool& pool, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  using streamed_body_impl::Part;
  StreamWrite out;
  const bool chunked = version >= 11;
  bhttp::response<bhttp::empty_body> head;
  head.version(version);
  head.result(static_cast<unsigned>(resp.status));
  for (const auto& [name, value] : resp.headers.fields()) {
    if (iequals(name, "Connection") || iequals(name, "Content-Length")) continue;
    head.insert(name, value);
  }
  head.chunked(chunked);
  head.keep_alive(keep_alive && chunked);
  {
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    stream.expires_after(timeout);
    auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return out;
  }

  std::shared_ptr<BodySource> source = std::move(resp.stream);
  std::string current = std::move(resp.body);
  std::string spare = take_part_buffer();
  // The parts' room is kept for the next answer, however this one ends.
  struct KeepRoom {
    std::string& current;
    std::string& spare;
    ~KeepRoom() {
      keep_part_buffer(std::move(current));
      keep_part_buffer(std::move(spare));
    }
  } keep_room{current, spare};
  bool more = true;
  while (more) {
    // This part goes out while the next one is made.
    auto [written, next] =
        co_await (streamed_body_impl::write_chunk(stream, current, chunked, timeout) &&
                  asio::co_spawn(pool, streamed_body_impl::next_part(source, std::move(spare)), asio::use_awaitable));
    out.bytes += current.size();
    if (!written) co_return out;
    if (next.error) {
      // The client learns that the answer is incomplete: over HTTP/1.1 it never gets the last
      // chunk; over HTTP/1.0, whose body ends with the connection, the connection is reset
      // rather than closed, so the bytes so far never read as a whole answer.
      ZLOG_WARN("zub::http", "an answer was cut short after {} bytes: {}", out.bytes, *next.error);
      if (!chunked) {
        beast::error_code ignored;
        stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
      }
      co_return out;
    }
    spare = std::exchange(current, std::move(next.bytes));
    more = next.more;
  }
  if (!co_await streamed_body_impl::write_chunk(stream, current, chunked, timeout)) co_return out;
  out.bytes += current.size();
  if (!chunked) {
    out.complete = true;
    co_return out;
  }
  static constexpr char kLastChunk[] = "0\r\n\r\n";
  out.complete =
      co_await streamed_body_impl::write_all(stream, asio::buffer(kLastChunk, sizeof kLastChunk - 1), timeout);
  co_return out;
}

}  // namespace zub::http::transport
