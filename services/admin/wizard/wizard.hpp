// The first-boot setup wizard: welcome (owner password), hostname, WAN, connectivity test and
// done. What its feature files share: the page renderer and the gates of its routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/frame/handlers.hpp"
#include "common/base/json.hpp"
#include "common/netconf/nm.hpp"

namespace taluvex::admin::wizard {

// The one wizard page, "wizard.html", for the step: title, step, error and flash (the query's
// values as they came, null when absent), tlx_id (device_id_text()), then the step's own keys
// over them. The template turns the error and flash keys into their texts; step_is, flash_is
// and error_is let it switch on the three names.
web::Response page(const Call& call, std::string_view step, nlohmann::json own = {});
// The device identifier, made now when the file does not hold it yet, or why it cannot be.
std::string device_id_text();

// A step page's gate: 302 to /dashboard once the wizard is finished (signed in or not), 302 to
// /wizard/welcome without a session; none when the page may be drawn.
std::optional<web::Response> page_gate(const Call& call);
// A step post's gate: 303 to /wizard/welcome without a session. The flag is not consulted.
std::optional<web::Response> post_gate(const Call& call);

// The WAN snapshot as the WAN and done pages show it.
nlohmann::json wan_state_json(const nm::WanState& state);

// 303 to /wizard/<step>?error=<key>, with &detail=<detail> when there is one.
web::Response refuse(std::string_view step, std::string_view key, const std::string& detail = "");

void add_welcome_handlers(Handlers& handlers);   // wizard/welcome.cpp
void add_hostname_handlers(Handlers& handlers);  // wizard/hostname.cpp
void add_wan_handlers(Handlers& handlers);       // wizard/wan.cpp
void add_finish_handlers(Handlers& handlers);    // wizard/finish.cpp

}  // namespace taluvex::admin::wizard
