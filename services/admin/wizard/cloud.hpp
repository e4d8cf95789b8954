// The wizard's check that the maker's cloud answers over HTTPS.
#pragma once

#include <string>

namespace taluvex::admin::wizard {

// Where the check goes: TALUVEX_CLOUD_HOST (host or host:port), else this.
inline constexpr const char* DEFAULT_CLOUD_HOST = "cloud.taluvex.com";
// The system's CA bundle, against which the answer's certificate is verified.
inline constexpr const char* CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

struct CloudCheck {
  bool ok = false;
  std::string detail;  // "HTTP <status>", "network: <reason>" or "unexpected: <error>"
};

// One HEAD / over HTTPS, no redirect followed, within timeout_s for the connection and for
// each read and write. Any answer, whatever its status, proves the path works. Logs nothing.
CloudCheck vendor_cloud_reachable(double timeout_s = 5.0);

}  // namespace taluvex::admin::wizard
