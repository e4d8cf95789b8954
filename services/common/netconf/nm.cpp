#include "common/netconf/nm.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/base/command.hpp"
#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "common/netconf/nm/internal.hpp"

namespace taluvex::nm {

namespace internal {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("common.nm");
  return l;
}

}  // namespace internal

namespace {

using internal::logger;

// The values that follow a "...password" argument, or stand after "...password=" in one.
std::vector<std::string> secrets_in(const std::vector<std::string>& args) {
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string low = text::lower(args[i]);
    const std::size_t eq = low.find('=');
    if (eq != std::string::npos && low.substr(0, eq).ends_with("password")) {
      secrets.push_back(args[i].substr(eq + 1));
    } else if (low.ends_with("password") && i + 1 < args.size()) {
      secrets.push_back(args[i + 1]);
    }
  }
  return secrets;
}

// NetworkManager quotes a refused value back in its message; a password must not reach the
// log or the operator's page that way.
std::string masked(std::string err, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = err.find(secret); at != std::string::npos;
         at = err.find(secret, at + 3)) {
      err.replace(at, secret.size(), "***");
    }
  }
  return err;
}

}  // namespace

// Never destroyed: a reading taken on a background thread (the admin's kept WAN-admin state)
// may still run nmcli while the process exits and its statics go.
const std::string& NMCLI() {
  static const std::string* const path = [] {
    std::string found = command::find_program("nmcli");
    return new std::string(found.empty() ? std::string("/usr/bin/nmcli") : found);
  }();
  return *path;
}

namespace {

// nmcli's exit status for a profile, device or access point that does not exist.
constexpr int NO_SUCH_OBJECT = 10;

// Who tells of a failed command: the runner, or the caller, which logs the stderr returned
// itself (the runner's own line would say the same fault twice). A missing object is an
// answer where the caller asks whether it exists (a profile not made yet is no fault).
enum class Failure { logged, reported_by_caller, missing_is_an_answer };

CommandResult run_nmcli(const std::vector<std::string>& args, std::chrono::seconds timeout,
                        const std::vector<std::string>& secrets, Failure failure) {
  std::vector<std::string> argv{NMCLI()};
  argv.insert(argv.end(), args.begin(), args.end());
  const command::Result r = command::run(argv, {.timeout = timeout, .input = {}});
  const std::string shown = command::describe(args);
  const auto level = failure == Failure::reported_by_caller ? spdlog::level::debug
                                                            : spdlog::level::warn;
  if (r.timed_out) {
    logger()->log(level, "nmcli {} timed out after {}s", shown, timeout.count());
    return {1, "", "timeout"};
  }
  if (r.not_found) {
    std::error_code ec;
    if (!std::filesystem::exists(NMCLI(), ec)) {
      logger()->log(level, "nmcli not found at {}", NMCLI());
      return {1, "", "nmcli not found"};
    }
    logger()->log(level, "nmcli {} could not run: {}", shown, r.error);
    return {1, "", r.error};
  }
  const int status = r.term_signal != 0 ? -r.term_signal : r.exit_code;
  std::vector<std::string> hidden = secrets_in(args);
  hidden.insert(hidden.end(), secrets.begin(), secrets.end());
  std::string err(text::strip(masked(r.err, hidden)));
  if (status != 0) {
    const bool answer = failure == Failure::missing_is_an_answer && status == NO_SUCH_OBJECT;
    logger()->log(answer ? spdlog::level::debug : level, "nmcli {} -> rc={} stderr={}", shown,
                  status, err);
  }
  return {status, r.out, std::move(err)};
}

}  // namespace

CommandResult nmcli(const std::vector<std::string>& args, std::chrono::seconds timeout,
                    const std::vector<std::string>& secrets) {
  return run_nmcli(args, timeout, secrets, Failure::logged);
}

CommandResult nmcli_reported(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  return run_nmcli(args, timeout, {}, Failure::reported_by_caller);
}

CommandResult show_profile(std::string_view profile, std::chrono::seconds timeout) {
  return run_nmcli({"connection", "show", std::string(profile)}, timeout, {},
                   Failure::missing_is_an_answer);
}

bool profile_exists(std::string_view profile) { return show_profile(profile).exit_status == 0; }

std::vector<std::string> vlan_profile_args(const std::string& name, const std::string& parent,
                                           std::int64_t vlan, const std::string& address,
                                           bool exists) {
  std::vector<std::string> args{"connection", exists ? "modify" : "add"};
  if (exists) {
    args.push_back(name);
  } else {
    args.insert(args.end(),
                {"type", "vlan", "con-name", name, "dev", parent, "id", std::to_string(vlan)});
  }
  args.insert(args.end(), {"ipv4.method", "manual", "ipv4.addresses", address});
  if (exists) args.insert(args.end(), {"ipv4.gateway", ""});
  args.insert(args.end(), {"ipv4.never-default", "yes", "connection.autoconnect", "yes"});
  return args;
}

}  // namespace taluvex::nm
