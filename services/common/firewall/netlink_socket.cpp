/*
 * Puts a libmnl socket behind a class and turns its failures into std::system_error. A Socket gets
 * its time-out and is bound on construction; exchange then sends one request and reads until
 * libmnl reports the end of the answer. ask builds on exchange: it keeps sockets open per thread
 * and numbers the requests, so that an answer can be matched to its question.
 */
#include "common/firewall/netlink_socket.hpp"

#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "common/base/unix_socket.hpp"

namespace taluvex::firewall_netlink {

void fail(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

// if_nametoindex needs a terminated string, which a string_view does not promise, hence the copy.
int iface_index(std::string_view name) {
  return static_cast<int>(if_nametoindex(std::string(name).c_str()));
}

Socket::Socket(int bus, std::chrono::seconds timeout, int flags)
    : nl_(mnl_socket_open2(bus, flags)), name_(bus == NETLINK_ROUTE ? "rtnetlink" : "nfnetlink") {
  if (nl_ == nullptr) {
    const int error = errno;
    fail(name_ + " socket", error);
  }
  const timeval limit = unix_socket::to_timeval(timeout);
  if (setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here; errno
    // is saved first because the close may change it.
    const int error = errno;
    mnl_socket_close(nl_);
    fail(name_ + " socket", error);
  }
}

Socket::~Socket() { mnl_socket_close(nl_); }

void Socket::set_option(int option, int value) {
  if (mnl_socket_setsockopt(nl_, option, &value, sizeof value) != 0) {
    const int error = errno;
    fail(name_ + " socket option", error);
  }
}

unsigned Socket::portid() const { return mnl_socket_get_portid(nl_); }

void Socket::send(const void* data, std::size_t size) {
  if (mnl_socket_sendto(nl_, data, size) < 0) {
    const int error = errno;
    fail(name_ + " send", error);
  }
}

std::size_t Socket::receive(std::vector<char>& buffer) {
  const ssize_t got = mnl_socket_recvfrom(nl_, buffer.data(), buffer.size());
  if (got < 0) {
    const int error = errno;
    // An expired SO_RCVTIMEO comes back as EAGAIN, which would not tell the caller that time ran
    // out.
    fail(name_ + " receive", error == EAGAIN ? ETIMEDOUT : error);
  }
  return static_cast<std::size_t>(got);
}

void Socket::exchange(const nlmsghdr* request, mnl_cb_t on_message, void* data) {
  send(request, request->nlmsg_len);
  if (answer_.empty()) answer_.resize(RECEIVE_BUFFER);
  const unsigned id = portid();
  int state = MNL_CB_OK;
  // mnl_cb_run gives MNL_CB_STOP at an acknowledgement, at the end of a dump or when on_message
  // returns it; an answer with none of these is read on until the time-out throws.
  while (state > MNL_CB_STOP) {
    const std::size_t got = receive(answer_);
    state = mnl_cb_run(answer_.data(), got, request->nlmsg_seq, id, on_message, data);
    if (state < 0) {
      const int error = errno;
      fail(name_, error);
    }
  }
}

void ask(int bus, std::chrono::seconds timeout, nlmsghdr* request, mnl_cb_t on_message,
         void* data) {
  thread_local std::unique_ptr<Socket> route;
  thread_local std::unique_ptr<Socket> netfilter;
  thread_local std::uint32_t sequence = 0;
  std::unique_ptr<Socket>& kept = bus == NETLINK_ROUTE ? route : netfilter;
  // The time-out counts only when the socket is opened; later questions on the kept socket wait by
  // the first one's.
  if (!kept) kept = std::make_unique<Socket>(bus, timeout);
  request->nlmsg_seq = ++sequence;
  try {
    kept->exchange(request, on_message, data);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory &&
        e.code() != std::errc::no_such_device) {
      kept.reset();
    }
    throw;
  }
}

}  // namespace taluvex::firewall_netlink
