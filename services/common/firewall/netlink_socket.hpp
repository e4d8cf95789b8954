// The netlink socket the firewall's kernel readers and writers share (nft over nfnetlink, tc
// over rtnetlink): opened, bound and given a receive time-out, its failures thrown as
// std::system_error naming the bus.
#pragma once

#include <libmnl/libmnl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace taluvex::firewall_netlink {

// Large enough for the biggest message of a dump, which the kernel sizes to the reader's
// buffer; a smaller one would cut messages.
inline constexpr std::size_t RECEIVE_BUFFER = 32768;

[[noreturn]] void fail(const std::string& what, int error);

// The interface's index now; 0 when there is no interface of that name.
int iface_index(std::string_view name);

class Socket {
 public:
  // bus: NETLINK_ROUTE or NETLINK_NETFILTER; flags: the socket's own (SOCK_CLOEXEC). The
  // kernel answers at once; the time-out only keeps a caller from waiting for ever.
  Socket(int bus, std::chrono::seconds timeout, int flags = 0);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A SOL_NETLINK option set to value; std::system_error when the kernel refuses it.
  void set_option(int option, int value);
  unsigned portid() const;
  const std::string& name() const { return name_; }

  void send(const void* data, std::size_t size);
  // One read of whatever the kernel has queued; ETIMEDOUT when it has nothing for too long.
  std::size_t receive(std::vector<char>& buffer);
  // Sends the request and hands each message of the answer to on_message until the kernel
  // says it is done. Throws std::system_error with the kernel's error, or ETIMEDOUT.
  void exchange(const nlmsghdr* request, mnl_cb_t on_message, void* data);

 private:
  mnl_socket* nl_;
  std::string name_;  // the bus, as failures name it
  // Made once: a kept socket answers a question per page, and clearing 32 KiB for each cost
  // more than the question.
  std::vector<char> answer_;
};

// A one-message question (a neighbour, an element of a set, a table) on the thread's kept
// socket of that bus: a portal page or health check asks one, and a socket opened, bound and
// closed for it cost more than the question. It sets the request's sequence number. The
// kernel's refusal (ENOENT, ENODEV) ends its answer as an acknowledgement would; after any
// other failure part of an answer may still be on its way, so the socket goes with it and the
// next question opens a new one. Programs the services start inherit no descriptor (they are
// closed in the child), so the kept socket needs no close-on-exec of its own.
void ask(int bus, std::chrono::seconds timeout, nlmsghdr* request, mnl_cb_t on_message,
         void* data);

}  // namespace taluvex::firewall_netlink
