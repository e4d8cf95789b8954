/*
 * Turns one request into a whole reply by comparing its command with a fixed list. Login is tried
 * first; then a gate refuses everything else until the connection's state is authed. Past the
 * gate, user and profile commands go to their handlers, and the other known commands get fixed
 * answers that read no store.
 */
#include "api/dispatch.hpp"

#include <string>
#include <string_view>

#include "api/logger.hpp"
#include "api/profiles.hpp"
#include "api/users.hpp"
#include "common/base/text.hpp"
#include "common/base/version.hpp"

namespace taluvex::api {

namespace {

// Drops every slash at the end, so "/quit//" is matched as "/quit"; a command of slashes alone
// becomes empty and matches nothing.
std::string_view without_trailing_slashes(std::string_view command) {
  while (!command.empty() && command.back() == '/') command.remove_suffix(1);
  return command;
}

Reply end_connection(ConnState& state) {
  state.quit = true;
  return done();
}

}  // namespace

Reply dispatch(ConnState& state, const Request& request) {
  const std::string_view command = without_trailing_slashes(request.command);
  if (command == "/login") return do_login(state, request.attrs);
  if (!state.authed) return trap("not logged in");

  // The segment comes from the connection's state, not from the request's attributes, so a request
  // cannot choose the segment its handler works on.
  const std::int64_t vlan = state.vlan;
  if (command == "/ip/hotspot/user/print") {
    return user_print(vlan, request.queries, request.proplist);
  }
  if (command == "/ip/hotspot/user/add") return user_add(vlan, request.attrs);
  if (command == "/ip/hotspot/user/set") return user_set(vlan, request.attrs);
  if (command == "/ip/hotspot/user/remove") return user_remove(vlan, request.attrs);
  if (command == "/ip/hotspot/user/profile/print") {
    return profile_print(vlan, request.queries, request.proplist);
  }
  if (command == "/ip/hotspot/user/profile/set") return profile_set(vlan, request.attrs);
  // The firmware clears leftovers of schedulers and active sessions, and probes what kind of
  // router it talks to; the box keeps neither, and answers as a router that is no board.
  if (command == "/system/scheduler/print") return done();
  if (command == "/system/scheduler/add") return done_with_ret("*0");
  if (command == "/system/scheduler/remove") return done();
  if (command == "/system/routerboard/print") return {{"!re", "=routerboard=false"}, {"!done"}};
  if (command == "/system/resource/print") {
    return {{"!re", std::string("=board-name=") + ROUTER_BOARD_NAME,
             std::string("=version=") + version::SBC_VERSION},
            {"!done"}};
  }
  if (command == "/ip/hotspot/active/print") return done();
  if (command == "/ip/hotspot/active/remove") return done();
  if (command == "/quit" || command == "/cancel") return end_connection(state);

  // An unknown command is answered like a success, not with a trap, so this warning is the only
  // sign of it. It shows the command as sent, with its slashes.
  logger()->warn("api: unknown command {} (vlan={}) -> empty !done", text::repr(request.command),
                 vlan);
  return done();
}

}  // namespace taluvex::api
