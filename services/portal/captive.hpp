// The routes that make the portal captive: whatever a device not yet on the internet asks
// for, it lands on the login page; a connected device asking for the bare host goes to its
// status page. A device that asked under another site's name (a phone's connectivity probe)
// is sent to the portal's own address, so that its pages stay the portal's once it pays.
// Also the health check and the operator's banner image.
#pragma once

#include "common/web/app.hpp"

namespace taluvex::portal::captive {

void add_banner_route(web::App& app);
void add_root_route(web::App& app);
void add_health_route(web::App& app);
// The last route: every GET no other route takes, a probe of the device's operating system
// most often.
void add_catch_all(web::App& app);

}  // namespace taluvex::portal::captive
