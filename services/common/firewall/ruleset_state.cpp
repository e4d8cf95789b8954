#include "common/firewall/ruleset_state.hpp"

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "common/firewall/netlink_socket.hpp"

namespace taluvex::ruleset_state {

namespace {

constexpr const char* TABLE = "taluvex";
constexpr std::chrono::seconds ANSWER_TIMEOUT{2};
// The question: its header, the family's and the table's name.
constexpr std::size_t REQUEST_BYTES = 64;

int on_message(const nlmsghdr*, void*) { return MNL_CB_OK; }

}  // namespace

std::optional<bool> table_loaded() {
  try {
    alignas(nlmsghdr) std::array<char, REQUEST_BYTES> buffer{};
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
    // The acknowledgement ends the exchange after the table's one message.
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
    header->nfgen_family = NFPROTO_INET;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    mnl_attr_put_strz(request, NFTA_TABLE_NAME, TABLE);
    // Asked by every health check: on the thread's kept socket, no socket opened for it.
    firewall_netlink::ask(NETLINK_NETFILTER, ANSWER_TIMEOUT, request, on_message, nullptr);
    return true;
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return false;
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace taluvex::ruleset_state
