#include "common/base/ipv4.hpp"
#include "common/firewall/nft/internal.hpp"

namespace taluvex::nft {

namespace internal {

const RuntimeChain& client_mark_chain() {
  static const RuntimeChain chain{
      CLIENT_MARK_CHAIN,
      "mangle",
      {CLIENT_MARK_MAP},
      {std::string("meta mark set iifname . ip saddr map @") + CLIENT_MARK_MAP}};
  return chain;
}

}  // namespace internal

void reset_client_mark_chain() { internal::reset_runtime_chain(internal::client_mark_chain(), true); }

void ensure_client_mark_chain() {
  internal::reset_runtime_chain(internal::client_mark_chain(), false);
}

void add_client_mark(std::string_view ip, std::int64_t mark, std::string_view iface) {
  // Checked first, so that a bad argument is refused before anything is listed or run.
  internal::require_ipv4(ip);
  internal::require_mark(mark);
  internal::require_iface(iface);
  // The mark is the device's way out: a mark already right stays, and one that changes is
  // replaced in the same transaction that drops the old one.
  if (internal::replace_client_elements(
          {{CLIENT_MARK_MAP, std::string(iface), std::string(ip), mark}}, {CLIENT_MARK_MAP})
          .empty()) {
    return;
  }
  internal::logger()->info("marked traffic from {} (via {}) as {}", ip, iface, mark);
}

void remove_client_mark(std::string_view ip) {
  if (!ipv4::is_valid(ip)) return;
  internal::remove_client_elements({std::string(ip)}, {CLIENT_MARK_MAP});
}

std::vector<ClientMark> read_client_marks() {
  std::vector<ClientMark> marks;
  for (internal::ClientElement& element : internal::list_client_elements(CLIENT_MARK_MAP, true)) {
    marks.push_back({std::move(element.ip), element.value, std::move(element.iface)});
  }
  return marks;
}

}  // namespace taluvex::nft
