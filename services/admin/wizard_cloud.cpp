/*
 * Tests whether the vendor's cloud answers over verified HTTPS, with one HEAD request to "/". The
 * endpoint comes from the environment or the built-in default. The outcome is a flag and a text:
 * the HTTP status on an answer, else a reason that begins with "network: " or "unexpected: ".
 */
#include "admin/wizard_cloud.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/x509.h>

#include <cmath>
#include <cstdlib>
#include <exception>

#include "common/base/text.hpp"
#include "common/base/version.hpp"

namespace taluvex::admin::wizard {

namespace {

struct Endpoint {
  std::string host;
  int port = 443;
};

Endpoint cloud_endpoint() {
  const char* raw = std::getenv("TALUVEX_CLOUD_HOST");
  Endpoint endpoint{raw && *raw ? std::string(text::strip(raw)) : DEFAULT_CLOUD_HOST};
  // "host:8443" becomes "host" and port 8443. A suffix that is not a number from 1 to 65535 is not
  // cut off, and the port stays 443.
  const std::size_t colon = endpoint.host.rfind(':');
  if (colon != std::string::npos) {
    const std::optional<std::int64_t> port = text::parse_int(endpoint.host.substr(colon + 1));
    if (port && *port > 0 && *port < 65536) {
      endpoint.port = static_cast<int>(*port);
      endpoint.host.resize(colon);
    }
  }
  return endpoint;
}

// Sorts failures of the connection, the transfer and the TLS handshake from the rest; the split
// only chooses the prefix of the message.
bool is_network(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
    case httplib::Error::Read:
    case httplib::Error::Write:
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLServerVerification:
    case httplib::Error::ConnectionTimeout:
      return true;
    default:
      return false;
  }
}

}  // namespace

CloudCheck vendor_cloud_reachable(double timeout_s) {
  try {
    const Endpoint endpoint = cloud_endpoint();
    httplib::SSLClient client(endpoint.host, endpoint.port);
    client.set_ca_cert_path(CA_BUNDLE);
    client.enable_server_certificate_verification(true);
    client.set_follow_location(false);
    // Whole seconds and the rest in microseconds: 2.5 gives 2 and 500000. The limit applies to
    // connecting, reading and writing separately, so the whole call can take longer than
    // timeout_s.
    const auto sec = static_cast<time_t>(timeout_s);
    const auto usec =
        static_cast<time_t>(std::lround((timeout_s - static_cast<double>(sec)) * 1e6));
    client.set_connection_timeout(sec, usec);
    client.set_read_timeout(sec, usec);
    client.set_write_timeout(sec, usec);
    const httplib::Result answer = client.Head(
        "/", {{"User-Agent", fmt::format("Taluvex-SBC/{} (wizard-test)", version::SBC_VERSION)}});
    // Any status counts as reachable, 404 or 500 included; a redirect is reported as it is, since
    // it is not followed.
    if (answer) return {true, "HTTP " + std::to_string(answer->status)};
    const httplib::Error error = answer.error();
    if (!is_network(error)) return {false, "unexpected: " + httplib::to_string(error)};
    std::string reason = httplib::to_string(error);
    if (error == httplib::Error::SSLServerVerification) {
      reason +=
          fmt::format(" ({})", X509_verify_cert_error_string(client.get_openssl_verify_result()));
    }
    return {false, "network: " + reason};
  } catch (const std::exception& e) {
    return {false, std::string("unexpected: ") + e.what()};
  }
}

}  // namespace taluvex::admin::wizard
