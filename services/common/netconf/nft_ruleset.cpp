/*
 * Builds the box's whole nftables ruleset as text from the stored settings, puts it in place as
 * the managed file and loads it into the kernel. render reads and checks the inputs, joins the
 * text fragments in chain order and fills in their tokens; write_only lets nft check the result
 * before it replaces the file; load commits it together with the customers' live state;
 * write_and_reload does both in turn. Since loading flushes the live rules, an input that cannot
 * be read normally ends the run with an exception in render, which write_only turns into a failed
 * Result.
 */
#include "common/netconf/nft_ruleset.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/base/atomic_file.hpp"
#include "common/base/command.hpp"
#include "common/base/ipv4.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/config/admin_port.hpp"
#include "common/config/settings_store.hpp"
#include "common/firewall/nft.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"
#include "common/netconf/nft_ruleset_seams.hpp"

namespace taluvex::nft_ruleset {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.nft_ruleset");
  return l;
}

// The fixed text, with <ip> (the box address), <lan> (the LAN interface) and <wan> (the
// interfaces that carry the WAN) filled in.

constexpr const char* HEADER = R"(#!/usr/sbin/nft -f
# Managed nftables ruleset of this box, regenerated whenever the operator changes the LAN:
# hand edits are lost at the next regeneration.
#
#   1. authorized_macs: the portal adds a customer's MAC on Connect; the kernel expires it.
#   2. prerouting: unauthorized LAN web traffic goes to the portal at <ip>:80; DNS and
#      direct traffic to the portal pass.
#   3. forward: only authorized MACs reach the WAN, and only from an address the portal
#      shaped for them (one with a client mark); established and related return traffic
#      always passes.
#   4. input: WAN-side connections to the portal and admin ports are dropped, a second line
#      of defence (the services bind to <ip> anyway).
#   5. postrouting: everything leaving on the WAN is masqueraded.
#   6. client_marks, tether_own, tether_hop: per-client marks and counters (portal).
#
# The WAN is eth0, or in PPPoE mode the PPP interface over it: every WAN rule names both, so
# no reload is needed when the mode changes. The "ppp*" interfaces are the subscribers of the
# box's own PPPoE server, on the LAN side.

flush ruleset

table inet taluvex {

    # ------------------------------------------------------------------
    # Customer MACs currently allowed past the captive portal: the portal
    # manages membership, the kernel handles expiry.
    # ------------------------------------------------------------------
    set authorized_macs {
        type ether_addr
        flags timeout
    }

    # ------------------------------------------------------------------
    # Sub-vendo controllers allowed out to the WAN without a voucher, each
    # by its device: its MAC and its address together, so that another
    # device on a board's address gets nothing. The session daemon keeps
    # the set in step with the boards seen lately; empty, and without
    # effect, on a single-LAN box.
    # ------------------------------------------------------------------
    set vendo_bypass {
        type ether_addr . ipv4_addr
    }

    # ------------------------------------------------------------------
    # Walled garden, the destination-based twin of vendo_bypass: addresses
    # of the walled-garden domains, which any connected client reaches
    # without a voucher. dnsmasq fills it from its DNS answers without a
    # time-out of its own, so each address takes the set's hour; adding
    # an address already in the set leaves its time as it was, so the
    # forward chain's garden rule gives it the whole hour again at each
    # connection made to it, and an address nobody uses any more goes an
    # hour after its last. Empty when the garden is off or nothing has
    # been resolved.
    # ------------------------------------------------------------------
    set walled_garden {
        type ipv4_addr
        flags timeout
        timeout 1h
    }

    # ------------------------------------------------------------------
    # Per-client state the portal keeps: the marks the upload shaper keys
    # on, and the counters of each client's own and one-hop-further
    # packets, keyed on input interface and source address. Its two
    # prerouting chains, client_mark and tether_watch, look them up.
    # ------------------------------------------------------------------
<client_lookups>
    # ------------------------------------------------------------------
    # PREROUTING (NAT): redirect unauthorized HTTP/HTTPS to the portal
    # ------------------------------------------------------------------
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;

        # Board controllers bypass the portal entirely (no redirect). Pairs with the
        # forward chain's bypass rule; stands before the redirects.
        ether saddr . ip saddr @vendo_bypass accept

        # Walled-garden destinations are never redirected; stands before the redirect.
        ip daddr @walled_garden accept

        # Authorized clients pass through untouched, from the address their session holds
        # (marked by client_mark, which runs first): from any other the device meets the
        # portal, which moves its session there.
        iifname "<lan>" ether saddr @authorized_macs meta mark != 0 accept

        # Allowed even for unauthorized clients: DNS to the box, so that the phones'
        # captive-portal probe names resolve.
        iifname "<lan>" udp dport 53 accept
        iifname "<lan>" tcp dport 53 accept

        # The box's own services (portal :80, admin :<admin_port>) pass through.
        iifname "<lan>" ip daddr <ip> accept

        # Everything else on the web ports goes to the portal. HTTPS (443) lands on port
        # 80, and the failing TLS handshake is what makes the phones' systems detect the
        # captive portal. In an inet table dnat names its address family ("ip").
        iifname "<lan>" tcp dport { 80, 443 } dnat ip to <ip>:80
)";

// Goes into the prerouting chain, which the header text leaves open. Each segment needs its own
// copy because the header's rules match the primary LAN interface only, and its web traffic is
// sent to the segment's own gateway address instead of the box address. The order counts: the
// accepts must stand before the redirect that would catch the same packets.
constexpr const char* SEGMENT_PREROUTING = R"(
        # --- Sub-vendo VLAN <vlan> (<iface>) — <subnet> ---
        iifname "<iface>" ether saddr @authorized_macs meta mark != 0 accept
        iifname "<iface>" udp dport 53 accept
        iifname "<iface>" tcp dport 53 accept
        iifname "<iface>" ip daddr <gw> accept
        iifname "<iface>" tcp dport { 80, 443 } dnat ip to <gw>:80
)";

// The brace it starts with closes the prerouting chain, so whatever belongs in that chain has to
// be appended before this. With the drop policy, forwarded traffic passes only where a later
// fragment accepts it.
constexpr const char* FORWARD_HEAD = R"(    }

    # ------------------------------------------------------------------
    # FORWARD (FILTER): gate WAN-bound traffic on authorized_macs
    # ------------------------------------------------------------------
    chain forward {
        type filter hook forward priority filter; policy drop;

)";

// 1480 bytes of MTU less 20 for the IPv4 header and 20 for the TCP header leave 1440. The match
// starts at 1441, so a SYN that already asks for 1400 keeps its value. Must directly follow the
// chain's opening: after the established accept, the SYN-ACK would leave the chain unclamped.
constexpr const char* PPPOE_MSS =
    R"(        # PPPoE links run at MTU 1480 (the subscribers' routers' default MRU), so the TCP
        # MSS must be at most 1440: segments sized for 1452 overflow the link and
        # downloads crawl. Only a larger MSS is lowered, both ways, ahead of the
        # established/related accept so that the SYN-ACK is clamped too.
        iifname "ppp*" tcp flags syn tcp option maxseg size 1441-65535 tcp option maxseg size set 1440
        oifname "ppp*" tcp flags syn tcp option maxseg size 1441-65535 tcp option maxseg size set 1440

)";

// <oif> becomes either nothing or an "oifname" match with a blank after it, which is why no space
// stands between it and "ether". The choice is made in render.
constexpr const char* FORWARD_BODY = R"(        # Return traffic to authorized clients.
        ct state established,related accept

        # Board controllers reach the WAN without a voucher (the session daemon keeps the
        # set; empty means no effect).
        ether saddr . ip saddr @vendo_bypass oifname <wan> accept

        # Walled-garden destinations are forwarded to the WAN without a voucher (pairs
        # with the prerouting rule). Each new connection to one renews its time in the
        # set: an address in use never lapses between two answers of dnsmasq.
        ip daddr @walled_garden oifname <wan> update @walled_garden { ip daddr } accept

        # Authorized LAN clients are forwarded to the WAN from the address that carries
        # their classes: an unmarked one would ride the default class, the whole WAN.
        iifname "<lan>" <oif>ether saddr @authorized_macs meta mark != 0 accept
)";

// Written once ahead of all segment rules, and only when there is a segment.
constexpr const char* SEGMENT_FORWARD_HEAD = R"(
        # Authorized sub-vendo clients: forward to WAN (isolated to oifname eth0)
)";

constexpr const char* SEGMENT_FORWARD =
    R"(        iifname "<iface>" oifname <wan> ether saddr @authorized_macs meta mark != 0 accept
)";

// Unlike the LAN rules this one asks for no authorized MAC: packets from a PPP interface have no
// Ethernet source address to look up.
constexpr const char* PPPOE_FORWARD = R"(
        # PPPoE subscriber sessions are forwarded to the WAN; the masquerade rule already
        # translates the PPPoE address pool.
        iifname "ppp*" oifname <wan> accept
)";

// Closes the forward chain and opens input. The policy here is accept, the reverse of forward, so
// what is to be kept out needs a drop rule of its own.
constexpr const char* INPUT_HEAD = R"(    }

    # ------------------------------------------------------------------
    # INPUT (FILTER): protect SBC services from WAN-side reach
    # ------------------------------------------------------------------
    chain input {
        type filter hook input priority filter; policy accept;

)";

// Has to come before the WAN drop rule, which covers the same port: the first verdict that matches
// ends the chain, so after the drop this accept would never be reached.
constexpr const char* WAN_ADMIN = R"(        # <reason>.
        # The admin (<admin_port>) is reachable from the WAN subnet, only from the WAN's own
        # private subnet, and still behind the admin password. The rule goes away by
        # itself once the condition clears, since a reload replaces the whole ruleset.
        iifname <wan> ip saddr <subnet> tcp dport <admin_port> accept

)";

// Present in every ruleset, whether or not the admin is opened to the WAN. Its tokens stay in the
// text until the last pass in render.
constexpr const char* WAN_DROP =
    R"(        # WAN-side attempts to reach the portal, the admin and the router API (8728) are
        # dropped; the services bind to LAN addresses anyway. "eth0" matches only the
        # untagged WAN, so the segment VLANs and the LAN interface stay reachable.
        iifname <wan> tcp dport { 80, <admin_port>, 8728 } drop
)";

constexpr const char* ADMIN_DROP_HEAD = R"(
        # Segment and PPPoE customers must not reach the operator's admin (<admin_port>); port 80
        # (their portal) and 8728 (the boards' router API) stay open, and the primary LAN
        # is never gated. Switch: sub_vendo_admin_access.
)";

// One line per interface; the name stands in quotes, where nft also takes a trailing "*" as a
// wildcard.
constexpr const char* ADMIN_DROP = R"(        iifname "<iface>" tcp dport <admin_port> drop
)";

// The first brace closes the input chain and the last one the table, so this must be the final
// fragment.
constexpr const char* TAIL = R"(    }

    # ------------------------------------------------------------------
    # POSTROUTING (NAT): masquerade outbound on WAN
    # ------------------------------------------------------------------
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;

        oifname <wan> masquerade
    }
}
)";

// The interfaces that carry the WAN: eth0, and the PPPoE session's interface over it.
const std::string& wan() {
  // The doubled braces are fmt's escape for single ones: the result is an nft set of two quoted
  // names, which fits wherever a rule says iifname or oifname. It is built on first use and then
  // shared.
  static const std::string set =
      fmt::format(R"({{ "{}", "{}" }})", nm::WAN_IFACE, nm::WAN_PPP_IFACE);
  return set;
}

using Fill = std::initializer_list<std::pair<std::string_view, std::string_view>>;

std::string filled(std::string_view tmpl, Fill values) {
  std::string out(tmpl);
  for (const auto& [token, value] : values) {
    // The search resumes after the inserted value, so a value that contains its own token cannot
    // loop forever. Tokens are handled in the order given, and one that is not listed stays in the
    // text for a later pass, as <wan> and <admin_port> do in the header.
    for (std::size_t at = out.find(token); at != std::string::npos;
         at = out.find(token, at + value.size())) {
      out.replace(at, token.size(), value);
    }
  }
  return out;
}

// The file is loaded by root at boot: a name with a quote, a back-slash or white space in it
// would change the rules around it.
std::string checked_iface(const std::string& name) {
  try {
    // The validator must hand the name back unchanged. One it would accept only in an altered form
    // is refused like an invalid one, since the caller goes on to use the name as it was given;
    // both cases end at the throw below.
    if (settings_store::validate_iface(name) == name) return name;
  } catch (const settings_store::ValidationError&) {
  }
  throw std::invalid_argument("unusable interface name " + text::repr(name));
}

// Loading the file flushes the live rules, so nothing in it may come from a setting that
// could not be read: a locked database would otherwise send every customer to a default
// address that is not on the box, or drop the PPPoE subscribers' rules.
[[noreturn]] void unreadable(const char* key) {
  throw InputUnreadable(fmt::format("setting {} could not be read", key));
}

std::string checked_box_address(std::optional<std::string_view> sbc_ip) {
  std::string ip;
  // A blank address counts as none given, and the box address is then derived from the stored LAN
  // network. A failed read of that network throws instead of falling back to a default.
  if (sbc_ip && !text::strip(*sbc_ip).empty()) {
    ip = text::strip(*sbc_ip);
  } else {
    const std::optional<ipv4::Network> lan = lan_layout::read_network();
    if (!lan) unreadable("lan_subnet");
    ip = lan_layout::sbc_ip_in(*lan);
  }
  // Checked whichever way the address came, because it is pasted into the redirect rules as it
  // stands.
  if (!ipv4::is_valid(ip)) throw std::invalid_argument("unusable box address " + text::repr(ip));
  return ip;
}

std::string lan_interface() {
  const std::optional<std::string> configured = lan_layout::read_lan_iface();
  // No value here means that the read failed, which is kept apart from whatever
  // effective_iface_for makes of a value that was read.
  if (!configured) unreadable("lan_iface");
  return checked_iface(lan_layout::effective_iface_for(*configured));
}

// The text for all segments, gathered in one pass but used in three places: each string goes into
// the chain it is named after, and the interface names feed the admin drop rules in the input
// chain.
struct SegmentBlocks {
  std::string prerouting;
  std::string forward;
  std::vector<std::string> ifaces;
};

// Loading the file flushes the live rules: one written from a segment list that could not be
// read would drop every segment's rules, so a failed read fails the render instead.
std::vector<remote_vendos::Segment> stored_segments() {
  try {
    return remote_vendos::read_all();
  } catch (const std::exception& e) {
    throw InputUnreadable(std::string("sub-vendo read failed: ") + e.what());
  }
}

SegmentBlocks segment_blocks(const std::vector<remote_vendos::Segment>& segments) {
  SegmentBlocks blocks;
  for (const remote_vendos::Segment& row : segments) {
    // Checked before any text is added: one unusable name throws and fails the whole render, so no
    // ruleset is written that silently lacks a segment.
    const std::string iface = checked_iface(remote_vendos::vlan_iface(row.vlan));
    const std::string gateway = remote_vendos::gateway_for_vlan(row.vlan);
    const std::string subnet = remote_vendos::subnet_for_vlan(row.vlan);
    const std::string vlan = std::to_string(row.vlan);
    blocks.prerouting +=
        filled(SEGMENT_PREROUTING,
               {{"<vlan>", vlan}, {"<iface>", iface}, {"<subnet>", subnet}, {"<gw>", gateway}});
    blocks.forward += filled(SEGMENT_FORWARD, {{"<iface>", iface}});
    blocks.ifaces.push_back(iface);
  }
  // The heading is put in front at the end, so that without segments both strings stay empty and
  // add nothing to the file.
  if (!segments.empty()) blocks.forward = SEGMENT_FORWARD_HEAD + blocks.forward;
  return blocks;
}

std::string admin_drop_block(const std::vector<std::string>& segment_ifaces, bool pppoe) {
  std::vector<std::string> drop_ifaces = segment_ifaces;
  // The wildcard covers the subscribers' interfaces with one rule, however many sessions there
  // are. Two segments with PPPoE on thus give three drop lines, and with neither the block is left
  // out, heading included.
  if (pppoe) drop_ifaces.emplace_back("ppp*");
  if (drop_ifaces.empty()) return "";
  std::string block = ADMIN_DROP_HEAD;
  for (const std::string& iface : drop_ifaces) block += filled(ADMIN_DROP, {{"<iface>", iface}});
  return block;
}

// The map and sets in the table's language, as the portal's chains declare them too.
std::string client_lookups() {
  std::string out;
  for (const nft::ClientLookup& lookup : nft::CLIENT_LOOKUPS) {
    // Each entry becomes one line of the form "kind name { spec }", with the doubled braces
    // printed as single ones. These declarations must be in the table before the state carried
    // over by load adds elements to them.
    out += fmt::format("    {} {} {{ {} }}\n", lookup.kind, lookup.name, lookup.spec);
  }
  return out;
}

// Checks and loads go through the same absolute binary the runtime operations use.
std::optional<Result> run_nft_file(const std::vector<std::string>& args, std::chrono::seconds limit,
                                   std::string input = {}) {
  // Returns none when nft succeeded and a failed Result otherwise, so a caller can write value_or
  // for the good case. The arguments go as a list, not through a shell, and need no quoting.
  std::vector<std::string> argv{nft::NFT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  const command::Result r = command::run(argv, {.timeout = limit, .input = std::move(input)});
  // Time-out and missing binary come first because in neither case is there an exit status of nft
  // to report.
  if (r.timed_out) {
    logger()->error("nft -f reload timed out");
    return Result{false, "nft reload timed out"};
  }
  if (r.not_found) {
    logger()->error("nft -f reload error: {}", r.error);
    return Result{false, "reload error: " + r.error};
  }
  if (r.ok()) return std::nullopt;
  // nft explains a refusal on its error stream; standard output is only the second choice. The
  // text is cut to 200 so that a long listing of rejected rules does not flood the log and the
  // message handed to the caller.
  std::string_view detail = text::strip(r.err);
  if (detail.empty()) detail = text::strip(r.out);
  const std::string cut = text::cut(detail, 200);
  // A run ended by a signal is logged as a negative number, so rc=-9 means killed by signal 9 and
  // rc=1 is nft's own exit status.
  logger()->error("nft -f reload failed rc={}: {}",
                  r.term_signal != 0 ? -r.term_signal : r.exit_code, cut);
  return Result{false, "nft reload failed: " + cut};
}

// What the check step throws to keep a file nft refused (or could not check) out of place.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

// Returns the accept rule for the admin port, or an empty string when the gate is closed or its
// data is unusable. Bad gate data does not fail the render: the rest of the ruleset is still
// written, with the admin shut on the WAN side.
std::string wan_admin_block(const nm::Gate& gate, int admin_port) {
  if (!gate.active) return "";
  const std::optional<ipv4::Network> net = ipv4::parse_network(gate.subnet, true);
  const char* broken = nullptr;
  // The subnet must parse and also print back as the very same text. Any other spelling of a
  // network is refused, and what reaches the rule is exactly one network and nothing more.
  if (!net || net->to_string() != gate.subnet) {
    broken = "subnet is not a CIDR network";
  } else if (gate.url.empty()) {
    broken = "no url";
  }
  if (broken) {
    logger()->warn("nft: wan-admin check failed ({}: {}) — staying closed", broken,
                   text::repr(gate.subnet));
    return "";
  }
  const char* reason = gate.reason == "degraded"
                           ? "DEGRADED-MODE RECOVERY: the configured LAN interface is missing"
                           : "OPERATOR-ENABLED remote admin (wan_admin_enabled)";
  logger()->warn("nft: opening admin ({}) to the WAN subnet {} ({}) — reachable at {}.",
                 admin_port, gate.subnet, gate.reason, gate.url);
  // All tokens are filled here, so the last pass in render finds none left in this block.
  return filled(WAN_ADMIN, {{"<reason>", reason},
                            {"<subnet>", gate.subnet},
                            {"<wan>", wan()},
                            {"<admin_port>", std::to_string(admin_port)}});
}

// Collects every input before joining any text, and throws when one that the rules depend on is
// unreadable or unusable; the sole setting with a fallback is sub_vendo_admin_access. It changes
// neither the file nor the live rules.
std::string render(std::optional<std::string_view> sbc_ip) {
  const std::string ip = checked_box_address(sbc_ip);
  const std::string lan = lan_interface();
  // The rules must guard the port the admin listens on, not a default.
  const std::optional<int> admin_port = admin_port::recorded();
  if (!admin_port) unreadable(admin_port::CONFIG_KEY);
  // Unset and unreadable are kept apart: taking a failed read for "off" would leave out the
  // subscribers' forward rule and cut them off at the next load.
  const std::optional<bool> pppoe = settings_store::read_flag("pppoe_enabled");
  if (!pppoe) unreadable("pppoe_enabled");
  const std::string wan_admin = wan_admin_block(nm::wan_admin_open(), *admin_port);
  const std::vector<remote_vendos::Segment> segments = stored_segments();
  const SegmentBlocks blocks = segment_blocks(segments);

  // The one setting whose failed read does not stop the render. No value is treated as "not
  // allowed", so the drop rules are written; blocking the admin there cuts no customer off from
  // the WAN.
  const std::optional<bool> admin_allowed = settings_store::read_flag("sub_vendo_admin_access");
  if (!admin_allowed) {
    logger()->warn(
        "nft_ruleset render: sub_vendo_admin_access read failed (blocking, fail-secure): {}",
        "database unreadable");
  }
  const bool ppp_on = *pppoe;

  // Without segments the LAN rule names no outgoing interface. With them it is held to the WAN,
  // since an authorized LAN client could otherwise be forwarded into a segment's network as well.
  const std::string lan_to_wan = segments.empty() ? "" : "oifname " + wan() + " ";
  // From here on the order of the appends is the order of the rules. The fragments open and close
  // each other's chains, so moving one puts its rules into another chain or breaks the syntax.
  std::string out =
      filled(HEADER, {{"<ip>", ip}, {"<lan>", lan}, {"<client_lookups>", client_lookups()}});
  out += blocks.prerouting;
  out += FORWARD_HEAD;
  if (ppp_on) out += PPPOE_MSS;
  out += filled(FORWARD_BODY, {{"<lan>", lan}, {"<oif>", lan_to_wan}});
  out += blocks.forward;
  if (ppp_on) out += PPPOE_FORWARD;
  out += INPUT_HEAD;
  out += wan_admin;
  out += WAN_DROP;
  if (!admin_allowed.value_or(false)) out += admin_drop_block(blocks.ifaces, ppp_on);
  out += TAIL;
  // The last pass covers the joined text, which gives every chain the same WAN set and the same
  // admin port.
  return filled(out, {{"<wan>", wan()}, {"<admin_port>", std::to_string(*admin_port)}});
}

Result write_only(std::optional<std::string_view> sbc_ip, std::chrono::seconds limit) {
  std::string text;
  try {
    text = render(sbc_ip);
  } catch (const std::exception& e) {
    logger()->error("nft_ruleset render failed: {}", e.what());
    // Tells the caller which kind of failure this was: an input that could not be read may be
    // readable on a later try, while a refused value stays refused until someone changes it.
    return {false, std::string("render failed: ") + e.what(),
            dynamic_cast<const InputUnreadable*>(&e) ? Failure::input_unreadable
                                                     : Failure::value_refused};
  }
  // nftables.service loads this file at boot: one nft refuses must never replace it.
  const auto check = [limit](const std::filesystem::path& temporary) {
    // With -c nft only checks the file and commits nothing, so the live rules are untouched. A
    // time-out or a missing nft also yields a Result and therefore throws too: a file that could
    // not be checked is treated like a bad one.
    if (std::optional<Result> refused = run_nft_file({"-c", "-f", temporary.string()}, limit)) {
      throw Refused(refused->message);
    }
  };
  try {
    atomic_file::write_or_overwrite(MANAGED_PATH, text, 0644, check);
  } catch (const Refused& refused) {
    // Caught ahead of std::exception, from which Refused derives, and not logged again because
    // run_nft_file has already done so.
    return {false, refused.what(), Failure::not_put_in_place};
  } catch (const std::exception& e) {
    logger()->error("nft_ruleset write failed: {}", e.what());
    return {false, std::string("write failed: ") + e.what(), Failure::not_put_in_place};
  }
  // Success means the file is in place; the kernel still runs the old rules until load is called.
  return {true, ""};
}

namespace internal {

// Holds the hooks that load calls; when no state_read hook is set, that step is skipped.
seams::Slot<LoadSeams> installed_load_seams;

}  // namespace internal

Result load(const char* path, std::chrono::seconds limit) {
  // Held from the read to the commit: an element written in between would be lost or come
  // back from the dead with the state read before it.
  const nft::StateHold hold;
  // Without the lock the reload still goes ahead, at the risk described above, because leaving
  // outdated rules in force would be the only alternative.
  if (!hold.held()) logger()->warn("nft -f reload without the table's lock: {}", hold.error());
  std::string failure;
  // Three outcomes: none when the live state could not be read, with the cause in failure; an
  // empty string when there is nothing to carry over; otherwise the nft commands that add the
  // state back.
  const std::optional<std::string> carried = nft::runtime_state_commands(failure);
  // Runs between the read and the commit, even after a failed read, and while the hold is still in
  // scope.
  if (const auto& hook = internal::installed_load_seams.get().state_read) hook();
  if (!carried) {
    // Loading now would drop every customer the read did not show.
    logger()->error("nft -f reload refused: the live state could not be read: {}", failure);
    return {false, "nft reload refused: the live state could not be read: " + failure};
  }
  // With nothing to add back, the file is loaded directly and no script is needed.
  if (carried->empty()) return run_nft_file({"-f", path}, limit).value_or(Result{true, ""});
  // The included file and the lines after it are one transaction: the flush and the state
  // added back commit together.
  const std::string script = fmt::format("include \"{}\"\n{}", path, *carried);
  // The "-" makes nft take the script from standard input. If any line of it is refused, the whole
  // transaction is dropped and the old rules and customers stay as they were.
  return run_nft_file({"-f", "-"}, limit, script).value_or(Result{true, ""});
}

Result write_and_reload(std::optional<std::string_view> sbc_ip, std::chrono::seconds limit) {
  Result written = write_only(sbc_ip, limit);
  if (!written.ok) return written;
  // When only the load fails, the new file stays on disk although the old rules are still live, so
  // the next boot would start with the new ones.
  if (Result loaded = load(MANAGED_PATH, limit); !loaded.ok) return loaded;
  logger()->info("nftables ruleset rewritten and reloaded (sbc_ip={})", ip_for_log(sbc_ip));
  return {true, ""};
}

// The layout's address is always readable (it falls back to a fixed one), so "?" is never
// needed.
std::string ip_for_log(std::optional<std::string_view> sbc_ip) {
  // Serves the log line only: without a given address the layout is asked afresh, not the text
  // that was rendered.
  if (sbc_ip && !sbc_ip->empty()) return std::string(text::strip(*sbc_ip));
  return std::string(text::strip(lan_layout::sbc_ip()));
}

}  // namespace taluvex::nft_ruleset
