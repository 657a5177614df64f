// gzip response compression. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace zub::http {

// Bodies shorter than this are sent as they are.
inline constexpr std::size_t kCompressMinSize = 32;

// True when an Accept-Encoding value accepts gzip ("gzip", "x-gzip" or "*" with a weight
// above zero, unless gzip itself is given weight zero).
bool accepts_gzip(std::string_view accept_encoding);

// The gzip stream of `data` at the default compression level; none when zlib fails.
std::optional<std::string> gzip_compress(std::string_view data);

// Whether the request's Accept-Encoding headers, taken together, accept gzip.
bool request_accepts_gzip(const Request& req);

// Marks a response whose body is now a gzip stream: Content-Encoding set, Content-Length dropped.
void mark_gzip(Response& resp);

// Compresses the response in place when the request accepts gzip, the response is not
// encoded yet, its body has at least kCompressMinSize bytes and its Content-Type does not begin
// with "application/grpc", "text/event-stream" or "image/" (exactly "image/svg+xml" is
// compressed). Sets Content-Encoding and drops any Content-Length. A streamed body (whose size
// is not known ahead) is compressed as it is made, part by part.
void compress_response(const Request& req, Response& resp);

}  // namespace zub::http
