/*
 * Sends one HTTPS request to a configurable host and turns the outcome into a flag and a line of
 * text for the wizard's test page. The target is read from the environment on each call, then a
 * client is set up with its certificate check and time limits before the request goes out. A
 * failed request is first matched against the known network errors, and what is left is reported
 * as unexpected. No state is kept between calls.
 */
#include "admin/wizard/cloud.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/x509.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "common/base/text.hpp"
#include "common/base/version.hpp"

namespace taluvex::admin::wizard {

namespace {

struct Endpoint {
  std::string host;
  int port = 443;
};

// An unset or empty variable gives the default host. The text after the last colon becomes the
// port if it is a number from 1 to 65535: "box:8443" gives host "box" and port 8443. With
// "box:70000" the text stays whole as the host and the port stays 443.
Endpoint cloud_endpoint() {
  const char* raw = std::getenv("TALUVEX_CLOUD_HOST");
  Endpoint endpoint{raw && *raw ? std::string(text::strip(raw)) : DEFAULT_CLOUD_HOST};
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

// A failure said as a sentence the owner can act on; none for errors that are not the
// network's.
std::optional<std::string> network_failure(httplib::Error error, const std::string& where,
                                           double timeout_s, const httplib::SSLClient& client) {
  switch (error) {
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
      return fmt::format("could not connect to {}: check the WAN connection and DNS", where);
    case httplib::Error::ConnectionTimeout:
      return fmt::format("{} did not answer within {:g} s: check the WAN connection", where,
                         timeout_s);
    case httplib::Error::Read:
    case httplib::Error::Write:
    case httplib::Error::SSLConnection:
      return fmt::format("the connection to {} broke off: test again", where);
    // The reason comes from the client's own verify result, so this must be the client that made
    // the failed request.
    case httplib::Error::SSLServerVerification:
      return fmt::format(
          "{} answered, but its certificate could not be verified ({}): check the box's date "
          "and time",
          where, X509_verify_cert_error_string(client.get_openssl_verify_result()));
    // No sentence fits here, so the caller reports the library's error name instead.
    default:
      return std::nullopt;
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
    // The library takes whole seconds and microseconds apart: 2.5 becomes 2 and 500000.
    const auto sec = static_cast<time_t>(timeout_s);
    const auto usec =
        static_cast<time_t>(std::lround((timeout_s - static_cast<double>(sec)) * 1e6));
    client.set_connection_timeout(sec, usec);
    client.set_read_timeout(sec, usec);
    client.set_write_timeout(sec, usec);
    const httplib::Result answer = client.Head(
        "/", {{"User-Agent", fmt::format("Taluvex-SBC/{} (wizard-test)", version::SBC_VERSION)}});
    // An answer with status 503 still gives ok, with "HTTP 503" as the detail.
    if (answer) return {true, "HTTP " + std::to_string(answer->status)};
    const httplib::Error error = answer.error();
    const std::string where = fmt::format("{}:{}", endpoint.host, endpoint.port);
    if (auto failure = network_failure(error, where, timeout_s, client)) return {false, *failure};
    return {false, "unexpected: " + httplib::to_string(error)};
  } catch (const std::exception& e) {
    // Exceptions become a failed check, so the test page can still show the ping result beside it.
    return {false, std::string("unexpected: ") + e.what()};
  }
}

}  // namespace taluvex::admin::wizard
