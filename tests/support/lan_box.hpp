// The reference board as the primary-LAN fallback and LAN repair meet it in the sandbox: a
// trunk eth0, the LAN adapter eth1, the settings and the rendered files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/config/settings_store.hpp"
#include "common/lan/address_reservations.hpp"
#include "common/lan/dnsmasq_apply.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset.hpp"
#include "common/netconf/nm.hpp"
#include "fake_nm.hpp"
#include "links.hpp"
#include "support.hpp"

namespace taluvex::testing {

// NetworkManager bringing the fallback profile up makes its interface, eth0.10.
inline void fallback_up_makes_eth0_10(FakeNetworkManager& fake) {
  fake.rule("run", std::string("connection up ") + nm::FALLBACK_LAN_PROFILE,
            add_link_script("eth0.10"));
}

// NetworkManager bringing a segment's VLAN profile up makes its interface, eth0.<vlan>, and
// sets it up.
inline void segment_up_makes_its_vlan(FakeNetworkManager& fake) {
  fake.rule("run", std::string("connection up ") + remote_vendos::PROFILE_PREFIX + "*",
            std::string("vlan=${3#") + remote_vendos::PROFILE_PREFIX + "}\n" +
                add_link_script("eth0.${vlan}") + "\nip link set eth0.${vlan} up\n");
}

// NetworkManager refusing to bring the segment's VLAN profile up, with the message on standard
// error: the interface does not stay, whatever rule before made it.
inline void segment_up_fails(FakeNetworkManager& fake, std::int64_t vlan,
                             const std::string& message) {
  const std::string call =
      std::string("connection up ") + remote_vendos::PROFILE_PREFIX + std::to_string(vlan);
  fake.rule("run", call, "ip link del eth0." + std::to_string(vlan) + " 2>/dev/null || true");
  fake.rule("fail", call, message);
}

// A fresh database with the LAN's tables and lan_iface eth1; eth0 and eth1 present, eth0.10
// absent; no fallback marker; no profile and no rule but fallback_up_makes_eth0_10.
inline void healthy_board(FakeNetworkManager& fake) {
  fresh_db();
  address_reservations::init();
  remote_vendos::init();
  settings_store::set_value("lan_iface", std::string("eth1"));
  std::filesystem::remove(nm::FALLBACK_MARKER);
  add_link("eth0");
  add_link("eth1");
  remove_link("eth0.10");
  fake.reset();
  fallback_up_makes_eth0_10(fake);
}

// The ruleset and the dnsmasq file written and live for the LAN as it stands; the calls this
// made are forgotten.
inline void deploy_lan_files(FakeNetworkManager& fake) {
  ASSERT_TRUE(nft_ruleset::write_and_reload().ok);
  ASSERT_TRUE(dnsmasq_apply::write_and_reload().ok);
  fake.forget_calls();
}

// systemd-run as systemd runs a transient unit's command: started at once in a session of its
// own, apart from the caller, with the options before the command dropped. The call is
// recorded as every fake command's is.
inline void systemd_run_starts_its_command(FakeCommands& fake) {
  fake.script("systemd-run", R"sh(while [ $# -gt 0 ] && [ "${1#--}" != "$1" ]; do shift; done
setsid "$@" </dev/null >/dev/null 2>&1 &
exit 0
)sh");
}

}  // namespace taluvex::testing
