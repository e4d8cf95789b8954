// taluvex-ota-install: installs a release of the system's package, and undoes one that was
// cut off. The admin starts it in a transient unit of the same name:
//   taluvex-ota-install FROM TO    FROM the running version, TO the one on offer
//   taluvex-ota-install --recover  at boot and at every start of the admin
// Both packages come through apt, which verifies them against the repository's signed
// index, before anything is installed; TO is installed from that download only, and FROM's
// package, kept in the state directory, is the way back when the install fails. A record of
// the install under way lets --recover put FROM back after a power cut or a stopped unit.
// Everything it does is appended to the upgrade transcript as "--- ota" lines among apt's.
// Exit status: 0 done (or nothing to do), 2 refused arguments, otherwise the failing step's.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/atomic_file.hpp"
#include "common/base/command.hpp"
#include "common/base/file_lock.hpp"
#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "common/base/log.hpp"
#include "common/base/package_update.hpp"
#include "common/base/signals.hpp"
#include "common/base/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace pkg = taluvex::package_update;
namespace command = taluvex::command;
using namespace std::chrono_literals;

constexpr std::chrono::minutes APT_TIMEOUT{60};
constexpr std::chrono::minutes DPKG_TIMEOUT{20};
// The admin answers its request before the installer begins.
constexpr std::chrono::seconds START_DELAY{2};

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = taluvex::log::get("taluvex-ota-install");
  return l;
}

// The upgrade transcript, appended to by us and by the commands we run.
class Transcript {
 public:
  Transcript() : fd_(::open(pkg::OTA_LOG_PATH, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
  ~Transcript() {
    if (fd_ >= 0) ::close(fd_);
  }
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  bool open() const { return fd_ >= 0; }
  // One line of ours: "--- ota " and the text.
  bool step(const std::string& text) const {
    const std::string line = std::string(pkg::TRANSCRIPT_MARK) + " " + text + "\n";
    logger()->info("{}", text);
    return fd_ >= 0 && ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

 private:
  int fd_;
};

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%FT%TZ", &tm);
  return buf;
}

// Runs a command with both output streams appended to the transcript, so that what it said
// stays there even when the unit is stopped half-way. Its exit status, or 1 when it could
// not run or ran out of time (said in the transcript).
int run_logged(const Transcript& transcript, const std::vector<std::string>& argv,
               std::chrono::milliseconds timeout) {
  std::vector<std::string> words{"sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh",
                                 pkg::OTA_LOG_PATH};
  words.insert(words.end(), argv.begin(), argv.end());
  const command::Result r = command::run(words, {.timeout = timeout, .input = {}},
                                         pkg::apt_environment());
  if (r.timed_out || r.exit_code < 0) {
    transcript.step(fmt::format("{} did not finish: {}", argv.front(), r.error));
    return 1;
  }
  return r.exit_code;
}

std::vector<std::string> apt_get(std::vector<std::string> args) {
  return pkg::apt_command("apt-get", std::move(args));
}

std::string package_at(const std::string& version) {
  return std::string(pkg::PACKAGE_NAME) + "=" + version;
}

// A copy into the state directory that is whole or absent, even across a power cut.
std::optional<fs::path> keep_copy(const fs::path& source) {
  const fs::path target = fs::path(pkg::STATE_DIR) / source.filename();
  if (target == source) return target;
  const fs::path part = fs::path(pkg::STATE_DIR) / ("." + source.filename().string() + ".part");
  std::error_code ec;
  fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
    if (fd >= 0) ::close(fd);
  }
  if (!ec) fs::rename(part, target, ec);
  if (ec) {
    fs::remove(part, ec);
    return std::nullopt;
  }
  return target;
}

struct Record {
  std::string from;
  std::string to;
};

void write_record(const Record& r) {
  const nlohmann::ordered_json doc = {{"from", r.from}, {"to", r.to}};
  taluvex::atomic_file::write(pkg::RECORD_PATH, doc.dump() + "\n", 0600);
}

// The record, or none when there is none; throws when one is there but cannot be used.
std::optional<Record> read_record() {
  std::error_code ec;
  if (!fs::exists(pkg::RECORD_PATH, ec)) return std::nullopt;
  const auto doc = nlohmann::json::parse(taluvex::files::read_all(pkg::RECORD_PATH), nullptr, false);
  if (!doc.is_object() || !doc.contains("from") || !doc.contains("to") ||
      !doc["from"].is_string() || !doc["to"].is_string()) {
    throw std::runtime_error("not a record of an install");
  }
  Record r{doc["from"].get<std::string>(), doc["to"].get<std::string>()};
  if (!pkg::is_debian_version(r.from) || !pkg::is_debian_version(r.to)) {
    throw std::runtime_error("not a record of an install");
  }
  return r;
}

void remove_record() {
  std::error_code ec;
  fs::remove(pkg::RECORD_PATH, ec);
}

// Every kept package but the one of the version given.
void drop_kept_except(const std::string& version) {
  const std::optional<fs::path> keep = pkg::package_file(pkg::STATE_DIR, version);
  const std::string prefix = std::string(pkg::PACKAGE_NAME) + "_";
  std::error_code ec;
  std::vector<fs::path> gone;
  for (const auto& item : fs::directory_iterator(pkg::STATE_DIR, ec)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".deb") && item.path() != keep) {
      gone.push_back(item.path());
    }
  }
  for (const fs::path& p : gone) fs::remove(p, ec);
}

// FROM's package, the way back: kept from the install that brought it, else apt's download
// of it when the signed index gives its digest, else fetched through apt (which verifies it)
// into the state directory.
std::optional<fs::path> way_back(const Transcript& transcript, const std::string& from) {
  if (auto kept = pkg::package_file(pkg::STATE_DIR, from)) return kept;
  const pkg::Offer offer = pkg::offered(from);
  if (!offer.read) transcript.step("apt-cache show failed: " + offer.error);
  if (auto on_hand = pkg::package_on_hand(from, offer)) {
    if (auto kept = keep_copy(*on_hand)) return kept;
  }
  if (offer.sha256.empty()) return std::nullopt;
  // apt-get download writes into the current directory.
  if (::chdir(pkg::STATE_DIR) != 0) {
    transcript.step(fmt::format("cannot enter {}: {}", pkg::STATE_DIR, std::strerror(errno)));
    return std::nullopt;
  }
  const int rc = run_logged(transcript, apt_get({"download", package_at(from)}), APT_TIMEOUT);
  if (rc != 0) return std::nullopt;
  return pkg::package_file(pkg::STATE_DIR, from);
}

// dpkg's interrupted work finished, then FROM's package installed over whatever is there.
int roll_back(const Transcript& transcript, const std::string& from) {
  int rc = 1;
  run_logged(transcript, {"dpkg", "--configure", "-a"}, DPKG_TIMEOUT);
  if (const std::optional<fs::path> file = way_back(transcript, from)) {
    rc = run_logged(transcript, {"dpkg", "-i", file->string()}, DPKG_TIMEOUT);
  } else {
    transcript.step(fmt::format("no package of {} {} to go back to", pkg::PACKAGE_NAME, from));
  }
  transcript.step(fmt::format("rollback to {} finished rc={}", from, rc));
  if (rc == 0) {
    drop_kept_except(from);
    remove_record();
  }
  return rc;
}

// The steps between the start line and the finish line; the status the finish line shows.
int install(const Transcript& transcript, const Record& record) {
  const taluvex::file_lock::Exclusive lock(pkg::LOCK_PATH, taluvex::file_lock::Wait::never);
  if (!lock.held()) {
    transcript.step(lock.busy() ? "another install is running; nothing done"
                                : "cannot take the install lock: " + lock.error());
    return 1;
  }
  const pkg::SourceCheck source = pkg::check_sources();
  if (source.verdict != pkg::SourceCheck::Verdict::trusted) {
    transcript.step(std::string(source.verdict == pkg::SourceCheck::Verdict::missing
                                    ? "update source is missing: "
                                    : "update source is not signed: ") +
                    pkg::SOURCES_PATH);
    return 1;
  }
  if (std::string error; !pkg::prepare_apt_state(error)) {
    transcript.step(error);
    return 1;
  }
  std::error_code ec;
  fs::create_directories(pkg::STATE_DIR, ec);
  fs::permissions(pkg::STATE_DIR, fs::perms::owner_all, ec);
  try {
    write_record(record);
  } catch (const std::exception& e) {
    transcript.step(fmt::format("cannot write the install record: {}", e.what()));
    return 1;
  }

  // Both packages, verified by apt, before anything is installed.
  int rc = run_logged(transcript, apt_get({"install", "--download-only", "-y", package_at(record.to)}),
                      APT_TIMEOUT);
  std::optional<fs::path> target;
  if (rc == 0) {
    const std::optional<fs::path> downloaded = pkg::package_file(pkg::APT_ARCHIVES, record.to);
    if (downloaded) target = keep_copy(*downloaded);
    if (!target) rc = 1;
  }
  if (!target) {
    transcript.step(fmt::format("download of {} {} failed; nothing installed", pkg::PACKAGE_NAME,
                                record.to));
    remove_record();
    return rc;
  }
  if (!way_back(transcript, record.from)) {
    transcript.step(fmt::format("no package of the running {} {} to go back to; nothing installed",
                                pkg::PACKAGE_NAME, record.from));
    fs::remove(*target, ec);
    remove_record();
    return 1;
  }

  rc = run_logged(transcript,
                  apt_get({"install", "-y", "--no-download", package_at(record.to)}), APT_TIMEOUT);
  if (rc != 0) {
    roll_back(transcript, record.from);
    return rc;
  }
  // TO's package is the next way back.
  drop_kept_except(record.to);
  remove_record();
  return 0;
}

// The install of the record, cut off: FROM put back unless an installer is still at work,
// or dpkg shows the install finished or never begun.
int recover() {
  const taluvex::file_lock::Exclusive lock(pkg::LOCK_PATH, taluvex::file_lock::Wait::never);
  if (!lock.held()) {
    if (!lock.busy()) logger()->error("cannot take the install lock: {}", lock.error());
    return lock.busy() ? 0 : 1;
  }
  std::optional<Record> record;
  std::string unusable;
  try {
    record = read_record();
  } catch (const std::exception& e) {
    unusable = e.what();
  }
  if (!record && unusable.empty()) return 0;
  const Transcript transcript;
  if (!record) {
    transcript.step(fmt::format("recover: the install record {} is unusable: {}",
                                pkg::RECORD_PATH, unusable));
    return 1;
  }

  const command::Result installed = command::run(
      {"dpkg-query", "--show", "--showformat=${Version} ${db:Status-Abbrev}", pkg::PACKAGE_NAME},
      {.timeout = std::chrono::seconds(30), .input = {}});
  const std::vector<std::string> fields = taluvex::text::split_space(installed.out);
  if (installed.ok() && fields.size() == 2 && fields[1] == "ii" &&
      (fields[0] == record->to || fields[0] == record->from)) {
    transcript.step(fmt::format("recover: {} {} is installed; nothing to undo",
                                pkg::PACKAGE_NAME, fields[0]));
    drop_kept_except(fields[0]);
    remove_record();
    return 0;
  }
  transcript.step(fmt::format("recover: the install of {} was cut off; going back to {}",
                              record->to, record->from));
  return roll_back(transcript, record->from);
}

}  // namespace

int main(int argc, char** argv) {
  taluvex::log::setup(false, taluvex::log::UnknownLevel::info);
  taluvex::signals::ignore_sigpipe();
  CLI::App app{"Installs a release of the system's package, or undoes one that was cut off"};
  bool recovering = false;
  std::vector<std::string> versions;
  app.add_flag("--recover", recovering, "Go back to the version a cut-off install replaced");
  app.add_option("versions", versions, "FROM TO: the running version and the one to install");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (recovering) return versions.empty() ? recover() : 2;
  // The versions become argv words, file names and transcript lines.
  if (versions.size() != 2 || !pkg::is_debian_version(versions[0]) ||
      !pkg::is_debian_version(versions[1])) {
    logger()->error("refused: FROM and TO must be two Debian versions");
    return 2;
  }
  const Record record{versions[0], versions[1]};

  std::this_thread::sleep_for(START_DELAY);
  const Transcript transcript;
  // Without a transcript nothing is installed: nobody could see what happened.
  if (!transcript.step("install started " + utc_now())) {
    logger()->error("cannot write {}; nothing installed", pkg::OTA_LOG_PATH);
    return 1;
  }
  const int rc = install(transcript, record);
  transcript.step(fmt::format("install finished rc={}", rc));
  return rc;
}
