#include "admin/system/updates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <vector>

#include "admin/frame/admin.hpp"
#include "admin/frame/audit.hpp"
#include "admin/frame/handlers.hpp"
#include "admin/frame/page.hpp"
#include "admin/system/updates_seams.hpp"
#include "common/base/clock.hpp"
#include "common/base/command.hpp"
#include "common/base/db.hpp"
#include "common/base/package_update.hpp"
#include "common/base/text.hpp"
#include "common/base/version.hpp"
#include "common/web/gate.hpp"

namespace taluvex::admin::updates {

namespace pkg = package_update;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t ERROR_LIMIT = 300;
constexpr std::chrono::seconds LIST_REFRESH_TIMEOUT = 60s;
constexpr std::chrono::seconds CANDIDATE_QUERY_TIMEOUT = 15s;
constexpr std::chrono::seconds COMPARE_TIMEOUT = 5s;
constexpr std::chrono::seconds SYSTEMD_TIMEOUT = 15s;
// The part of the transcript searched for its latest step: its lines are short.
constexpr std::uintmax_t TRANSCRIPT_TAIL = std::uintmax_t{64} * 1024;

// Prefixes that come off a line naming the repository, tried in this order, at most one.
constexpr std::string_view REPO_LINE_PREFIXES[] = {"W: ",    "E: ",    "Err:1 ", "Err:2 ",
                                                   "Err:3 ", "Err:4 ", "Err:5 ", "Err: "};

std::vector<std::string> lines_of(std::string_view s) {
  std::vector<std::string> lines = text::split(s, '\n');
  for (std::string& line : lines) {
    if (line.ends_with('\r')) line.pop_back();
  }
  return lines;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The stored form of a value: empty text for an empty one or zero.
std::string stored(std::int64_t n) { return n == 0 ? std::string() : std::to_string(n); }

UpdateStatus finish(std::int64_t began, std::string result, std::string version = {},
                    std::string_view error = {}) {
  UpdateStatus status{began, std::move(result), std::move(version), text::cut(error, ERROR_LIMIT)};
  ota_save_status(status);
  return status;
}

UpdateStatus failed(std::int64_t began, std::string_view error, const char* key = CHECK_FAILED) {
  UpdateStatus status = finish(began, "error", {}, error);
  status.error_key = key;
  return status;
}

// What apt says when the repository's index does not verify against the keyring of the source.
constexpr std::string_view SIGNATURE_WORDS[] = {"NO_PUBKEY",
                                                "signatures couldn't be verified",
                                                "signatures were invalid",
                                                "is not signed",
                                                "BADSIG",
                                                "EXPKEYSIG",
                                                "REVKEYSIG",
                                                "GPG error",
                                                "OpenPGP signature"};
// What apt (and the resolver) say when the repository could not be reached at all.
constexpr std::string_view NETWORK_WORDS[] = {
    "Could not resolve",      "Temporary failure resolving",
    "Could not connect",      "Connection failed",
    "Connection timed out",   "Connection refused",
    "Network is unreachable", "No route to host",
    "Unable to connect"};

// A line stripped, and the first of REPO_LINE_PREFIXES it begins with taken off.
std::string without_prefix(std::string_view line) {
  std::string_view cleaned = text::strip(line);
  for (std::string_view prefix : REPO_LINE_PREFIXES) {
    if (cleaned.starts_with(prefix)) {
      cleaned.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(cleaned);
}

template <std::size_t N>
bool says_any(std::string_view line, const std::string_view (&words)[N]) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return contains(line, w); });
}

bool failed_to_run(const command::Result& r) { return r.not_found || r.exit_code < 0; }

// ---- Turns: checks and installs one at a time, a check joining a check under way. ----

enum class Busy { none, check, install };
std::mutex turn_mutex;
std::condition_variable turn_changed;
Busy busy = Busy::none;
std::uint64_t checks_finished = 0;
UpdateStatus last_check;

// An install's turn, handed back however the install ended.
class InstallTurn {
 public:
  explicit InstallTurn(std::unique_lock<std::mutex>& lock) : lock_(lock) {
    turn_changed.wait(lock_, [] { return busy == Busy::none; });
    busy = Busy::install;
    lock_.unlock();
  }
  ~InstallTurn() {
    lock_.lock();
    busy = Busy::none;
    turn_changed.notify_all();
  }
  InstallTurn(const InstallTurn&) = delete;
  InstallTurn& operator=(const InstallTurn&) = delete;

 private:
  std::unique_lock<std::mutex>& lock_;
};

// The installer's own lines in the transcript's tail past from_offset; none when the
// transcript cannot be read.
std::optional<std::vector<std::string>> transcript_steps(std::uintmax_t from_offset) {
  const int fd = ::open(pkg::OTA_LOG_PATH, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::string tail;
  bool read = size >= 0;
  if (size > 0) {
    const auto end = static_cast<std::uintmax_t>(size);
    const std::uintmax_t start =
        std::max(from_offset, end > TRANSCRIPT_TAIL ? end - TRANSCRIPT_TAIL : 0);
    if (start < end) {
      tail.resize(end - start);
      const ssize_t got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(start));
      read = got >= 0;
      tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
  }
  ::close(fd);
  if (!read) return std::nullopt;
  std::vector<std::string> steps;
  for (std::string& line : lines_of(tail)) {
    if (line.starts_with(pkg::TRANSCRIPT_MARK)) steps.push_back(std::move(line));
  }
  return steps;
}

constexpr std::string_view STARTED = "--- ota install started ";
constexpr std::string_view FINISHED = "--- ota install finished rc=";

std::optional<std::int64_t> parse_utc(const std::string& stamp) {
  std::tm tm{};
  const char* end = ::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::string without_mark(std::string_view step) {
  step.remove_prefix(std::min(step.size(), std::string_view(pkg::TRANSCRIPT_MARK).size()));
  return text::drop_invalid_utf8(text::strip(step));
}

// What became of the install the state says is under way, from the installer's lines after
// that install's start line (written after the request, so not before last_check_at); none
// while it runs or when the transcript does not tell.
std::optional<UpdateStatus> install_outcome(const UpdateStatus& installing) {
  const std::optional<std::vector<std::string>> steps = transcript_steps(0);
  if (!steps) return std::nullopt;
  const auto start = std::find_if(steps->rbegin(), steps->rend(),
                                  [](const std::string& l) { return l.starts_with(STARTED); });
  if (start == steps->rend()) return std::nullopt;
  const std::optional<std::int64_t> began = parse_utc(start->substr(STARTED.size()));
  if (!began || *began < installing.last_check_at) return std::nullopt;
  const std::vector<std::string> after(start.base(), steps->end());
  const std::string& target = installing.available_version;
  const UpdateStatus installed{installing.last_check_at, "installed", target, {}};
  auto failed = [&](const std::string& why) {
    return UpdateStatus{installing.last_check_at, "install_failed", target,
                        text::cut(why, ERROR_LIMIT)};
  };
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (!after[i].starts_with(FINISHED)) continue;
    const std::string rc = after[i].substr(FINISHED.size());
    if (rc == "0") return installed;
    std::string why = fmt::format("the install of {} failed (rc={})", target, rc);
    if (i > 0) why += ": " + without_mark(after[i - 1]);
    return failed(why);
  }
  // No finish line: the install was cut off, and the recovery at the next start said what
  // became of it.
  if (after.empty()) return std::nullopt;
  const std::string last = without_mark(after.back());
  if (last ==
      fmt::format("recover: {} {} is installed; nothing to undo", pkg::PACKAGE_NAME, target)) {
    return installed;
  }
  if (last.starts_with("recover: ") && last.ends_with(" is installed; nothing to undo")) {
    return failed("the install of " + target + " was cut off: " + last);
  }
  if (last.starts_with("rollback to ") && last.find(" finished rc=") != std::string::npos) {
    return failed("the install of " + target + " was cut off: " + last);
  }
  return std::nullopt;
}

}  // namespace

UpdateStatus ota_load_status() {
  UpdateStatus status;
  try {
    SQLite::Database conn = db::open_db(true);
    SQLite::Statement q(conn, "SELECT key, value FROM config WHERE key LIKE 'ota_%'");
    while (q.executeStep()) {
      const std::string key = q.getColumn("key").getString();
      const std::string value = q.getColumn("value").getString();
      const std::string field = key.substr(text::cut(key, 4).size());
      if (field == "last_check_at") {
        if (value.empty()) {
          status.last_check_at = 0;
        } else if (const auto n = text::parse_int(value)) {
          status.last_check_at = *n;
        }
      } else if (field == "result") {
        status.result = value;
      } else if (field == "available_version") {
        status.available_version = value;
      } else if (field == "error") {
        status.error = value;
      }
    }
  } catch (const std::exception& e) {
    logger()->warn("_ota_load_status: db read failed: {}", e.what());
    return status;
  }
  if (status.result == "installing") {
    if (const std::optional<UpdateStatus> outcome = install_outcome(status)) {
      logger()->info("ota install of {} ended: {}", status.available_version, outcome->result);
      ota_save_status(*outcome);
      return *outcome;
    }
  }
  return status;
}

void ota_save_status(const UpdateStatus& status) {
  try {
    SQLite::Database conn = db::open_db(false);
    SQLite::Transaction txn(conn);
    db::put_config(conn, "ota_last_check_at", stored(status.last_check_at));
    db::put_config(conn, "ota_result", status.result);
    db::put_config(conn, "ota_available_version", status.available_version);
    db::put_config(conn, "ota_error", status.error);
    txn.commit();
  } catch (const std::exception& e) {
    logger()->warn("_ota_save_status: db write failed: {}", e.what());
  }
}

std::optional<AptFailure> apt_update_error(int exit_code, const std::string& out,
                                           const std::string& err, std::string_view domain) {
  const std::vector<std::string> lines = lines_of(out + "\n" + err);
  // apt reads the update source alone: every line it writes is about that source. The reason
  // of an "Err:" comes on the lines after it, so the whole output is searched for the cause.
  const auto signature = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return says_any(l, SIGNATURE_WORDS);
  });
  const bool network = std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& l) { return says_any(l, NETWORK_WORDS); });
  // apt names the index on one line and what is wrong with its signature on the next.
  const auto bad_signature = [&](std::string_view where) {
    std::string why = without_prefix(*signature);
    if (!contains(why, "://") && !where.empty()) why = without_prefix(where) + ": " + why;
    return AptFailure{"The update source's signature does not verify: " + why, BAD_SIGNATURE};
  };
  if (exit_code != 0) {
    logger()->warn("ota check: apt update failed rc={}", exit_code);
    auto picked = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return contains(l, "Failed to fetch") || l.starts_with("Err:");
    });
    if (signature != lines.end()) {
      return bad_signature(picked != lines.end() ? std::string_view(*picked) : "");
    }
    if (picked == lines.end()) {
      picked = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return !text::strip(l).empty(); });
    }
    return AptFailure{
        picked != lines.end() ? *picked : "apt update rc=" + std::to_string(exit_code),
        network ? UNREACHABLE : CHECK_FAILED};
  }
  if (domain.empty()) return std::nullopt;
  // apt exits 0 when it kept the old lists of a repository it could not fetch or verify.
  const auto unreachable = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return contains(l, domain) &&
           (l.starts_with("Err:") || contains(l, "Failed to fetch") || l.starts_with("W:"));
  });
  if (unreachable == lines.end()) return std::nullopt;
  const std::string cleaned = without_prefix(*unreachable);
  logger()->warn("ota check: taluvex repo unreachable: {}", cleaned);
  if (signature != lines.end()) return bad_signature(cleaned);
  return AptFailure{"Could not fetch from the update source: " + cleaned,
                    network ? UNREACHABLE : CHECK_FAILED};
}

std::string policy_candidate(std::string_view out) {
  for (const std::string& line : lines_of(out)) {
    const std::string_view s = text::strip(line);
    if (s.starts_with("Candidate:")) return std::string(text::strip(s.substr(s.find(':') + 1)));
  }
  return {};
}

UpdateStatus ota_check_updates() {
  const std::int64_t now = clock::now_unix();
  const std::string running = version::SBC_VERSION;
  const command::Environment env = pkg::apt_environment();

  const pkg::SourceCheck source = pkg::check_sources();
  if (source.verdict == pkg::SourceCheck::Verdict::missing) {
    logger()->warn("ota check: taluvex.sources file missing");
    return failed(now,
                  fmt::format("No update source is set up: {} does not exist.", pkg::SOURCES_PATH),
                  NO_SOURCE);
  }
  if (source.verdict == pkg::SourceCheck::Verdict::not_signed) {
    logger()->warn("ota check: update source is not signed: {}", pkg::SOURCES_PATH);
    return failed(now,
                  fmt::format("The update source {} names no signing key that is on this box "
                              "(Signed-By), or turns a signature check off.",
                              pkg::SOURCES_PATH),
                  SOURCE_UNSIGNED);
  }
  if (std::string error; !pkg::prepare_apt_state(error)) {
    logger()->error("ota check: {}", error);
    return failed(now, "apt update: " + error);
  }

  const std::chrono::seconds refresh_limit =
      seams().list_refresh_timeout.value_or(LIST_REFRESH_TIMEOUT);
  const command::Result update = command::run(pkg::apt_command("apt-get", {"update"}),
                                              {.timeout = refresh_limit, .input = {}}, env);
  if (update.timed_out) {
    return failed(
        now, fmt::format("The update source did not answer within {} s.", refresh_limit.count()),
        UNREACHABLE);
  }
  if (failed_to_run(update)) {
    logger()->error("ota check: apt update raised: {}", update.error);
    return failed(now, "apt update: " + update.error);
  }
  if (const auto failure =
          apt_update_error(update.exit_code, update.out, update.err, source.domain)) {
    return failed(now, failure->error, failure->key.c_str());
  }

  const command::Result policy =
      command::run(pkg::apt_command("apt-cache", {"policy", pkg::PACKAGE_NAME}),
                   {.timeout = CANDIDATE_QUERY_TIMEOUT, .input = {}}, env);
  if (policy.timed_out || failed_to_run(policy)) {
    logger()->error("ota check: apt-cache policy raised: {}", policy.error);
    return failed(now, "apt-cache policy: " + policy.error);
  }
  const std::string candidate = policy_candidate(policy.out);
  if (candidate.empty() || candidate == "(none)") {
    logger()->info("ota check: up_to_date (no candidate in repo; running={})", running);
    return finish(now, "up_to_date");
  }
  // The candidate goes on into a page, the database and the installer's argv.
  if (!pkg::is_debian_version(candidate)) {
    logger()->warn("ota check: bad candidate version {}", text::repr(candidate));
    return failed(now, "bad candidate version");
  }

  const command::Result compare =
      command::run({"dpkg", "--compare-versions", candidate, "gt", running},
                   {.timeout = COMPARE_TIMEOUT, .input = {}});
  const bool newer =
      compare.timed_out || failed_to_run(compare) ? candidate != running : compare.exit_code == 0;
  if (!newer) {
    logger()->info("ota check: up_to_date (candidate={}, running={})", candidate, running);
    return finish(now, "up_to_date");
  }
  // The installer goes ahead only with a package that can take the box back to the running
  // version: an install it would refuse is not offered.
  const pkg::Offer running_offer = pkg::offered(running);
  if (!running_offer.read) {
    logger()->error("ota check: apt-cache show raised: {}", running_offer.error);
    return failed(now, "apt-cache show: " + running_offer.error);
  }
  if (running_offer.sha256.empty() && !pkg::package_on_hand(running, running_offer)) {
    logger()->warn("ota check: {} available, but no package of the running {} to go back to",
                   candidate, running);
    return failed(now,
                  fmt::format("{} is available but not offered: no package of the running {} to "
                              "go back to if its install fails (none kept in {}, none in apt's "
                              "cache or the update source). Copy the running version's .deb "
                              "into {}, then check again.",
                              candidate, running, pkg::STATE_DIR, pkg::STATE_DIR));
  }
  logger()->info("ota check: update_available (candidate={}, running={})", candidate, running);
  return finish(now, "update_available", candidate);
}

::taluvex::seams::Slot<Seams> installed_seams;

UpdateStatus shared_check() {
  std::unique_lock lock(turn_mutex);
  while (busy != Busy::none) {
    if (busy == Busy::check) {
      const std::uint64_t seen = checks_finished;
      if (seams().joining_running_check) seams().joining_running_check();
      turn_changed.wait(lock, [&] { return checks_finished != seen; });
      return last_check;
    }
    turn_changed.wait(lock);
  }
  busy = Busy::check;
  lock.unlock();
  UpdateStatus status;
  try {
    status = ota_check_updates();
  } catch (const std::exception& e) {
    logger()->error("ota check failed: {}", e.what());
    status = {clock::now_unix(), "error", {}, text::cut(e.what(), ERROR_LIMIT)};
  }
  lock.lock();
  last_check = status;
  ++checks_finished;
  busy = Busy::none;
  turn_changed.notify_all();
  return status;
}

std::string latest_transcript_step(std::uintmax_t from_offset) {
  const std::vector<std::string> steps =
      transcript_steps(from_offset).value_or(std::vector<std::string>{});
  return steps.empty() ? std::string() : text::drop_invalid_utf8(steps.back());
}

InstallAnswer install_update(const std::optional<std::string>& client_ip) {
  std::unique_lock lock(turn_mutex);
  const InstallTurn turn(lock);

  const UpdateStatus status = ota_load_status();
  if (status.result != "update_available" || status.available_version.empty() ||
      !pkg::is_debian_version(status.available_version)) {
    return {"ota_no_update", {}, {}};
  }
  const std::string target = status.available_version;
  audit::audit_log(client_ip, "system.ota.install", "ota", target);
  logger()->warn("admin installing {} upgrade to {} from {}", pkg::PACKAGE_NAME, target,
                 client_ip.value_or("?"));

  // Clears a failed unit an earlier installer of the same name may have left behind.
  command::run({"systemctl", "reset-failed", pkg::INSTALL_UNIT},
               {.timeout = SYSTEMD_TIMEOUT, .input = {}});
  const std::string installer = command::find_program(pkg::INSTALLER);
  if (installer.empty()) {
    logger()->error("ota install: {} not found on PATH; nothing started", pkg::INSTALLER);
    return {"ota_install_failed", {}, {}};
  }
  std::error_code ec;
  const std::uintmax_t transcript_before = std::filesystem::file_size(pkg::OTA_LOG_PATH, ec);
  // Without --no-block systemd-run would wait for the one-shot unit to end. With it, it
  // returns once the unit is queued, and still refuses one whose name is in use.
  const command::Result started = command::run(
      {"systemd-run", "--no-block", std::string("--unit=") + pkg::INSTALL_UNIT, "--collect",
       "--property=Type=oneshot", installer, version::SBC_VERSION, target},
      {.timeout = SYSTEMD_TIMEOUT, .input = {}});
  if (!started.ok()) {
    logger()->error("ota install: systemd-run failed: {}", started.message());
    return {"ota_install_failed", {}, {}};
  }
  ota_save_status({clock::now_unix(), "installing", target, {}});
  return {{}, target, latest_transcript_step(ec ? 0 : transcript_before)};
}

void start_recovery() {
  const std::string installer = command::find_program(pkg::INSTALLER);
  // Where no installer is installed (the programs run from a build tree) no install of it can
  // have been cut off either: nothing to undo, and nothing to warn of at each start.
  if (installer.empty()) {
    logger()->debug("ota recover: {} not found on PATH: no install to undo", pkg::INSTALLER);
    return;
  }
  const command::Result r =
      command::run({"systemd-run", "--no-block", std::string("--unit=") + pkg::INSTALL_UNIT,
                    "--collect", "--property=Type=oneshot", installer, "--recover"},
                   {.timeout = SYSTEMD_TIMEOUT, .input = {}});
  if (!r.ok()) logger()->info("ota recover not started: {}", r.message());
}

}  // namespace taluvex::admin::updates

namespace taluvex::admin {

namespace {

// The check runs apt for up to 80 s: other requests go on meanwhile, and a check that finds
// another under way answers that one's outcome.
web::Response system_check_updates(Call& call) {
  audit_log(call, "system.ota.check", "ota");
  logger()->info("admin requested ota check from {}", client_of(call.request));
  updates::UpdateStatus status;
  {
    const web::GateRelease open(call.gate);
    status = updates::shared_check();
  }
  if (status.result == "error") return error("/system", status.error_key);
  if (status.result == "update_available") return flash("/system", "ota_update_available");
  return flash("/system", "ota_up_to_date");
}

// Waits for a running check, then hands the installer to systemd.
web::Response system_install_update(Call& call) {
  const std::string& peer = call.request.peer_address;
  updates::InstallAnswer answer;
  {
    const web::GateRelease open(call.gate);
    answer =
        updates::install_update(peer.empty() ? std::nullopt : std::optional<std::string>(peer));
  }
  if (!answer.error_key.empty()) return error("/system", answer.error_key);
  return render(call, "updating.html",
                page_context(call, {{"title", "Updating \u2014 Taluvex Admin"},
                                    {"target_version", answer.target_version},
                                    {"latest_step", answer.latest_step},
                                    {"current_page", "system"}}));
}

}  // namespace

void add_update_handlers(Handlers& handlers) {
  handlers.emplace("system_check_updates", system_check_updates);
  handlers.emplace("system_install_update", system_install_update);
}

}  // namespace taluvex::admin
