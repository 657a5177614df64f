// The connection loop of a long-connection session: pings (at once, then every ping interval),
// the silence rule (no server Ping for longer than the limit ends the connection), reads and
// decodes every message and hands data frames to the session, writing the acknowledgement it
// returns; nothing is written while the connection is closing after a protocol error. Runs on
// the caller's thread until the connection is over; returns the cause of the end (none when the
// stop flag was raised).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "feishu/frame.hpp"
#include "feishu/ws_client.hpp"
#include "http/ws_client.hpp"

namespace zub::feishu {

using DataFrameHandler = std::function<std::optional<Frame>(Frame)>;

// A ping interval of zero or less means 120 seconds.
std::optional<WsClientError> client_loop(http::WsConnection& ws, std::int32_t service_id, std::int32_t ping_interval,
                                         const DataFrameHandler& on_data, const LongConnectionOptions& options);

}  // namespace zub::feishu
