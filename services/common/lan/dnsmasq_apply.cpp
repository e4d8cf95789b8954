/*
 * Writes the managed dnsmasq configuration, restarts the service through systemctl, and removes a
 * device's lines from the lease file. Each public operation takes the file lock first and keeps it
 * until it returns; the helpers take no lock themselves and rely on that. Failures travel as a
 * Result: exceptions from rendering and from file work are caught here, logged and turned into a
 * message naming the step. The order in release_lease matters most, since the lease file is edited
 * only between a stop and a start of dnsmasq.
 */
#include "common/lan/dnsmasq_apply.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <system_error>

#include "common/base/atomic_file.hpp"
#include "common/base/command.hpp"
#include "common/base/file_lock.hpp"
#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/base/mac.hpp"
#include "common/base/text.hpp"
#include "common/lan/dnsmasq_render.hpp"

namespace taluvex::dnsmasq_apply {

namespace {

using dnsmasq_render::LEASE_FILE;
using dnsmasq_render::MANAGED_PATH;

constexpr std::size_t RUNNER_TEXT_MAX = 200;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.dnsmasq_apply");
  return l;
}

// Every operation holds the lock on LOCK_PATH for its whole run; one that cannot take it
// fails, logged.
Result lock_failure(const file_lock::Exclusive& lock) {
  logger()->error("dnsmasq lock failed: {}", lock.error());
  return {false, "lock failed: " + lock.error()};
}

// The time-out applies to each command, so the stop and start of a lease release may take that
// long each while the lock is held.
Result run_systemctl(const std::string& action) {
  const std::string what = fmt::format("systemctl {} {}", action, DNSMASQ_UNIT);
  command::Options options;
  options.timeout = SYSTEMCTL_TIMEOUT;
  const command::Result r = command::run({"systemctl", action, DNSMASQ_UNIT}, options);
  if (r.timed_out) return {false, what + " timed out"};
  if (r.not_found) return {false, what + " error: " + r.error};
  if (r.ok()) return {true, ""};
  // What systemctl printed says more than a number, so stderr is preferred, then stdout, cut to
  // RUNNER_TEXT_MAX.
  const std::string message =
      text::cut(text::strip(r.err.empty() ? r.out : r.err), RUNNER_TEXT_MAX);
  if (!message.empty()) return {false, message};
  // With no text at all the code is reported, negative for a signal: exit code 5 gives "rc=5",
  // death by signal 15 gives "rc=-15".
  return {false, fmt::format("{} rc={}", what, r.term_signal ? -r.term_signal : r.exit_code)};
}

// The whole text is rendered in memory before the file is touched, so an input that cannot be read
// leaves the old file in place.
Result write_file() {
  std::string content;
  try {
    content = dnsmasq_render::render(dnsmasq_render::read_inputs());
  } catch (const std::exception& e) {
    logger()->error("dnsmasq render failed: {}", e.what());
    return {false, std::string("render failed: ") + e.what()};
  }
  try {
    atomic_file::write_or_overwrite(MANAGED_PATH, content, 0644);
  } catch (const std::exception& e) {
    logger()->error("dnsmasq config write failed: {}", e.what());
    return {false, std::string("write failed: ") + e.what()};
  }
  return {true, ""};
}

// A missing file holds no lease.
std::string read_lease_file() {
  try {
    return files::read_all(LEASE_FILE);
  } catch (const std::system_error& e) {
    // The empty answer makes drop_lease_lines find nothing and return before it writes, so a
    // missing lease file is not created.
    if (e.code().value() == ENOENT) return {};
    throw std::system_error(e.code(), fmt::format("read {}", LEASE_FILE));
  }
}

bool is_lease_of(std::string_view line, const std::string& mac) {
  std::istringstream fields{std::string(line)};
  std::string expiry;
  std::string lease_mac;
  return fields >> expiry >> lease_mac && mac::folded(lease_mac) == mac;
}

// Every line of the MAC goes; the others stay byte for byte, in order. The file is replaced
// only when something went, keeping the mode it had.
std::size_t drop_lease_lines(const std::string& mac) {
  const std::string content = read_lease_file();
  std::string kept;
  std::size_t removed = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    // Ends just past the newline, or at the end of the content when the last line has none: for
    // "ab\ncd" the ends are 3, then 5. The loop runs only on non-empty content, so size() - 1
    // cannot wrap.
    const std::size_t end = std::min(content.find('\n', start), content.size() - 1) + 1;
    const std::string_view line = std::string_view(content).substr(start, end - start);
    if (is_lease_of(line, mac)) {
      ++removed;
    } else {
      kept += line;
    }
    start = end;
  }
  if (removed == 0) return 0;
  struct stat st {};
  // st_mode also holds the file type; the mask keeps just the permission bits. 0644 is used if the
  // file cannot be examined.
  const mode_t mode = stat(LEASE_FILE, &st) == 0 ? (st.st_mode & 07777) : 0644;
  atomic_file::write(LEASE_FILE, kept, mode);
  return removed;
}

}  // namespace

Result write_only() {
  const file_lock::Exclusive lock(LOCK_PATH);
  if (!lock.held()) return lock_failure(lock);
  return write_file();
}

Result write_and_reload() {
  const file_lock::Exclusive lock(LOCK_PATH);
  if (!lock.held()) return lock_failure(lock);
  Result written = write_file();
  // No restart after a failed write: the running dnsmasq goes on serving with what it has loaded.
  if (!written.ok) return written;
  const Result restarted = run_systemctl("restart");
  if (!restarted.ok) {
    logger()->error("dnsmasq restart after config rewrite failed: {}", restarted.message);
    return {false, "dnsmasq restart failed: " + restarted.message};
  }
  logger()->info("dnsmasq config rewritten and restarted");
  return {true, ""};
}

Result release_lease(std::optional<std::string_view> mac) {
  const std::string wanted = mac::folded(mac.value_or(""));
  // Six hex pairs and five colons make 17 characters. An absent MAC has become "" and fails here
  // too, before the lock is taken or dnsmasq is stopped.
  if (text::code_point_count(wanted) != 17 || wanted.find(':') == std::string::npos) {
    return {false, "invalid MAC"};
  }
  const file_lock::Exclusive lock(LOCK_PATH);
  if (!lock.held()) return lock_failure(lock);

  // dnsmasq keeps its leases in memory and rewrites the file from them, so lines removed while it
  // runs would come back.
  const Result stopped = run_systemctl("stop");
  if (!stopped.ok) {
    // A stop that failed or timed out may still have taken dnsmasq down, so a start is asked for;
    // its result does not change the answer.
    run_systemctl("start");
    logger()->error("release_lease: dnsmasq stop failed: {}", stopped.message);
    return {false, "stop failed: " + stopped.message};
  }
  std::size_t removed = 0;
  std::optional<std::string> edit_error;
  try {
    removed = drop_lease_lines(wanted);
  } catch (const std::exception& e) {
    // Kept for later rather than returned, because dnsmasq is down and must be started first.
    edit_error = e.what();
    logger()->error("release_lease: lease file edit failed: {}", *edit_error);
  }
  const Result started = run_systemctl("start");
  // Reported ahead of an edit error: a dnsmasq that is not running leaves every client without
  // DHCP and DNS, which matters more than one stale lease.
  if (!started.ok) {
    logger()->error("release_lease: dnsmasq start failed: {}", started.message);
    return {false, "dnsmasq failed to restart: " + started.message};
  }
  if (edit_error) return {false, "lease edit failed: " + *edit_error};
  if (removed == 0) return {true, "none"};
  logger()->info("release_lease: removed {} lease line(s) for {}", removed, wanted);
  return {true, ""};
}

}  // namespace taluvex::dnsmasq_apply
