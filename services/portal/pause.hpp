// The customer's Pause: the device leaves the internet at once (its MAC out of the authorized
// set, its mark and classes gone), then its active vouchers are paused with the manual-pause
// mark, or, without one, its board's access grant; the device's sessions that were already
// paused get the mark too, so that none comes back by MAC auto-reconnect. The answer sums up
// the voucher paused so that the status page can hand its code and minutes to the Session
// Paused page. A Pause while the device's connect or auto-reconnect runs is refused (409). A
// device with nothing to pause is answered so without the renewals' lock or any command.
#pragma once

#include "common/base/log.hpp"
#include "common/web/app.hpp"
#include "portal/identity.hpp"
#include "portal/portal.hpp"

namespace taluvex::portal::pause {

// POST /api/voucher/logout; its line goes to lines.
JsonAnswer voucher_logout(Client& client, log::AsyncLogger& lines);

void add_route(web::App& app);

}  // namespace taluvex::portal::pause
