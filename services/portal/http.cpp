#include "portal/http.hpp"

namespace taluvex::portal::http {

web::Settings settings() {
  web::Settings s;
  s.logger_name = "taluvex-portal";
  s.access_logger_name = "taluvex-portal.access";
  s.workers = WORKERS;
  s.keep_alive_max_requests = KEEP_ALIVE_MAX_REQUESTS;
  s.idle_timeout = KEEP_ALIVE_IDLE;
  s.access_log_queue = ACCESS_LOG_QUEUE;
  // Slow heads and bodies from a few devices must not keep new customers out.
  s.displace_waiting_heads = true;
  return s;
}

Client client_of(const web::Request& req) {
  return Client(req.peer_address.empty() ? "unknown" : req.peer_address);
}

}  // namespace taluvex::portal::http
