// The HTB trees: one download tree per download interface, one upload tree on the WAN with
// a parent class per segment, their tear-down and the check for a root.
#include <fmt/format.h>

#include <map>

#include "common/base/text.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"
#include "common/lan/lan_layout.hpp"
#include "common/lan/remote_vendos.hpp"

namespace taluvex::tc {

namespace rv = remote_vendos;
using internal::Block;
using internal::logger;
using internal::Mode;
using internal::Outcome;

namespace {

// A root is deleted and added again, never replaced in place: HTB refuses to change the
// parameters of a live root. The deletion also takes every class and filter below it. A
// download tree also gets the clients' hash table and the filter that sends every IPv4
// packet to the bucket of its destination's last octet; the upload tree's clients are
// classified by their mark (fw), which tc will not put beside u32 at the same priority.
Block tree_steps(const std::string& iface, std::int64_t total_kbps, bool download) {
  const std::string total = kbps_to_kbit(total_kbps);
  Block steps{
      {{"qdisc", "del", "dev", iface, "root"}, true},
      {{"qdisc", "add", "dev", iface, "root", "handle", ROOT_HANDLE, "htb", "default",
        DEFAULT_MINOR_HEX},
       false},
      {{"class", "add", "dev", iface, "parent", ROOT_HANDLE, "classid", PARENT_CLASS_ID, "htb",
        "rate", total, "ceil", total},
       false},
      {{"class", "add", "dev", iface, "parent", PARENT_CLASS_ID, "classid", DEFAULT_CLASS_ID, "htb",
        "rate", total, "ceil", total},
       false},
  };
  if (download) {
    steps.push_back({{"filter", "add", "dev", iface, "parent", ROOT_HANDLE, "prio", "1",
                      "protocol", "ip", "handle", DOWNLOAD_HASH_TABLE, "u32", "divisor", "256"},
                     false});
    steps.push_back({{"filter", "add", "dev", iface, "parent", ROOT_HANDLE, "prio", "1",
                      "protocol", "ip", "u32", "ht", "800::", "match", "ip", "dst", "0.0.0.0/0",
                      "hashkey", "mask", "0x000000ff", "at", "16", "link", DOWNLOAD_HASH_TABLE},
                     false});
  }
  return steps;
}

struct Tree {
  std::string iface;
  std::optional<std::int64_t> vlan;  // absent: the primary LAN's download tree or the WAN's
  std::int64_t total_kbps = 0;
  bool download = true;
};

struct UploadParent {
  std::int64_t vendo_index = 0;
  std::int64_t vlan = 0;
  Block block;
};

// The upload tree's share is the WAN total split over the primary LAN and the segments,
// never below a client's floor; a segment's ceiling is its own cap within the WAN total.
std::vector<UploadParent> upload_parents(std::int64_t total_up_kbps,
                                         const std::vector<rv::Segment>& subs) {
  const std::int64_t share =
      std::max(text::floor_div(total_up_kbps, static_cast<std::int64_t>(subs.size()) + 1),
               CLIENT_RATE_FLOOR_KBPS);
  std::vector<UploadParent> parents;
  for (const rv::Segment& sub : subs) {
    const std::int64_t index = rv::vendo_index_for_vlan(sub.vlan);
    const std::int64_t cap =
        rv::bandwidth_for_vlan(sub, {.total_up_kbps = total_up_kbps}).total_up_kbps;
    const std::int64_t ceil = std::min(cap, total_up_kbps);
    const std::int64_t rate = std::min(share, ceil);
    parents.push_back(
        {index,
         sub.vlan,
         {{{"class", "add", "dev", WAN_IFACE, "parent", PARENT_CLASS_ID, "classid",
            vendo_parent_id(index), "htb", "rate", kbps_to_kbit(rate), "ceil", kbps_to_kbit(ceil)},
           true}}});
  }
  return parents;
}

// Runs the trees' blocks. Two trees on one interface (a LAN configured on the WAN port) are
// built one after the other, as the single commands would, so the later one is what stays.
std::vector<Outcome> build_trees(const std::vector<Tree>& trees, Mode mode) {
  std::vector<std::vector<std::size_t>> rounds;
  std::map<std::string, std::size_t> seen;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const std::size_t round = seen[trees[t].iface]++;
    if (round == rounds.size()) rounds.emplace_back();
    rounds[round].push_back(t);
  }
  std::vector<Outcome> outcomes(trees.size());
  for (const std::vector<std::size_t>& members : rounds) {
    std::vector<Block> blocks;
    blocks.reserve(members.size());
    for (const std::size_t t : members)
      blocks.push_back(tree_steps(trees[t].iface, trees[t].total_kbps, trees[t].download));
    const std::vector<Outcome> results = internal::run_blocks(blocks, mode);
    for (std::size_t k = 0; k < members.size(); ++k) outcomes[members[k]] = results[k];
  }
  return outcomes;
}

void report_download_tree(const Tree& tree, const Outcome& outcome) {
  if (!tree.vlan && !outcome) {
    logger()->info("tc download tree on {}: total_down={} kbps", tree.iface, tree.total_kbps);
  } else if (!tree.vlan) {
    logger()->error("tc download setup on {} failed: {}", tree.iface, *outcome);
  } else if (!outcome) {
    logger()->info("tc download tree on {} (vlan {}): total_down={} kbps", tree.iface, *tree.vlan,
                   tree.total_kbps);
  } else if (!lan_layout::iface_exists(tree.iface)) {
    // A segment whose VLAN interface is not up (yet) has nothing to shape: no failure.
    logger()->info(
        "tc download tree on {} (vlan {}) waits for its interface, which is not there: it is "
        "built at the next shaping rebuild once the interface is up",
        tree.iface, *tree.vlan);
  } else {
    logger()->error("tc download setup on {} (vlan {}) failed: {}", tree.iface, *tree.vlan,
                    *outcome);
  }
}

}  // namespace

namespace internal {

void setup_root_qdiscs(std::int64_t total_down_kbps, std::int64_t total_up_kbps, Mode mode) {
  // Without the segment list the segments' trees and the upload tree (whose parent classes
  // carry every segment client's upload class) cannot be built as they are: they are left
  // as they stand rather than rebuilt without them. The primary LAN's own tree does not
  // depend on the list.
  std::optional<std::vector<rv::Segment>> subs;
  try {
    subs = rv::read_all();
  } catch (const std::exception& e) {
    logger()->error(
        "tc setup: sub-vendo read failed (segment and upload trees left as they are): {}",
        e.what());
  }
  std::vector<Tree> trees;
  const std::string primary = primary_lan_iface();
  if (subs || primary != WAN_IFACE) trees.push_back({primary, std::nullopt, total_down_kbps});
  if (subs) {
    for (const rv::Segment& sub : *subs) {
      trees.push_back(
          {rv::vlan_iface(sub.vlan), sub.vlan,
           rv::bandwidth_for_vlan(sub, {.total_down_kbps = total_down_kbps}).total_down_kbps});
    }
    trees.push_back({WAN_IFACE, std::nullopt, total_up_kbps, false});
  }
  const std::vector<Outcome> outcomes = build_trees(trees, mode);
  if (!subs) {
    for (std::size_t t = 0; t < trees.size(); ++t) report_download_tree(trees[t], outcomes[t]);
    return;
  }

  // The segments' parents hang below the upload tree's total class: only once it stands.
  std::vector<UploadParent> parents;
  std::vector<Outcome> parent_outcomes;
  if (!outcomes.back()) {
    parents = upload_parents(total_up_kbps, *subs);
    std::vector<Block> blocks;
    blocks.reserve(parents.size());
    for (const UploadParent& p : parents) blocks.push_back(p.block);
    parent_outcomes = run_blocks(blocks, mode);
  }

  for (std::size_t t = 0; t + 1 < trees.size(); ++t) report_download_tree(trees[t], outcomes[t]);
  for (std::size_t p = 0; p < parents.size(); ++p) {
    if (parent_outcomes[p]) {
      logger()->warn("tc upload parent for vendo {} (vlan {}) failed: {}", parents[p].vendo_index,
                     parents[p].vlan, *parent_outcomes[p]);
    }
  }
  if (outcomes.back()) {
    logger()->error("tc upload setup on {} failed: {}", WAN_IFACE, *outcomes.back());
  } else {
    logger()->info("tc upload tree on {}: total_up={} kbps, remote_vendos={}", WAN_IFACE,
                   total_up_kbps, subs->size());
  }
}

}  // namespace internal

void setup_root_qdiscs(std::int64_t total_down_kbps, std::int64_t total_up_kbps) {
  internal::setup_root_qdiscs(total_down_kbps, total_up_kbps, Mode::batch);
}

void tear_down_qdiscs() {
  std::vector<std::string> ifaces;
  const auto add = [&ifaces](std::string iface) {
    if (std::find(ifaces.begin(), ifaces.end(), iface) == ifaces.end())
      ifaces.push_back(std::move(iface));
  };
  add(LAN_IFACE);
  add(primary_lan_iface());
  add(WAN_IFACE);
  for (const rv::Segment& sub : rv::list_all()) add(rv::vlan_iface(sub.vlan));

  std::vector<Block> blocks;
  blocks.reserve(ifaces.size());
  for (const std::string& iface : ifaces)
    blocks.push_back({{{"qdisc", "del", "dev", iface, "root"}, true}});
  const std::vector<Outcome> outcomes = internal::run_blocks(blocks, Mode::batch);
  for (std::size_t i = 0; i < ifaces.size(); ++i) {
    if (outcomes[i]) logger()->warn("tc teardown on {} failed: {}", ifaces[i], *outcomes[i]);
  }
}

bool is_initialized(const std::optional<std::string>& iface) {
  const std::string name = iface ? *iface : primary_lan_iface();
  if (!internal::is_iface_name(name)) return false;
  try {
    return run_tc({"qdisc", "show", "dev", name}).find("htb 1:") != std::string::npos;
  } catch (const TcError&) {
    return false;
  }
}

}  // namespace taluvex::tc
