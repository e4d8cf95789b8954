// The portal on the shared web frame: what one customer device may hold of the server, and
// who a request's client is.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/web/app.hpp"
#include "portal/identity.hpp"

namespace taluvex::portal::http {

// Handlers wait on the database, the coin daemon and the firewall commands while their
// connection waits without a thread; a quarter of the workers may wait on sub-vendo boards
// (relay.hpp).
inline constexpr std::size_t WORKERS = 32;
// Pages poll every few seconds: a device keeps its connection for up to 100 requests, and a
// connection idle for 2 s is closed.
inline constexpr unsigned KEEP_ALIVE_MAX_REQUESTS = 100;
inline constexpr std::chrono::seconds KEEP_ALIVE_IDLE{2};
// Access lines waiting for the log thread. A second of every device's status poll arriving
// together fits.
inline constexpr std::size_t ACCESS_LOG_QUEUE = 256;

// The frame's settings for the portal: its loggers, workers and keep-alive; the frame's own
// bounds on heads, bodies and connections.
web::Settings settings();

// The request's client: its TCP peer, whatever its headers say ("unknown" when the server
// reports none).
Client client_of(const web::Request& req);

}  // namespace taluvex::portal::http
