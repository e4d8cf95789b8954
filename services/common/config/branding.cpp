/*
 * Keeps the banner image as a file in BRANDING_DIR and replaces it in two steps: save_staging
 * writes a candidate under a staging name, and confirm_staging renames it to the active name. The
 * file's extension is the only record of its type, and nothing is held in memory, so each lookup
 * looks at the disk. Failed writes and renames throw, while failed deletions are logged and the
 * work goes on.
 */
#include "common/config/branding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/base/log.hpp"
#include "common/base/sys_error.hpp"
#include "common/base/text.hpp"
#include "common/config/settings_store.hpp"

namespace taluvex::branding {

namespace {

namespace fs = std::filesystem;

// In order of preference: every lookup tries them so, every delete walks both.
constexpr std::array<std::string_view, 2> ACTIVE_EXTS = {"png", "jpg"};

std::shared_ptr<spdlog::logger> logger() { return log::get("common.branding"); }

fs::path banner_path(std::string_view ext) {
  return fs::path(BRANDING_DIR) / ("banner." + std::string(ext));
}

// The error_code overload makes a failed check answer false instead of throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Unlike is_regular, this is also true for a directory. The deleting code uses it so that a
// directory on a banner name is tried and reported, not passed over.
bool is_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// unlink(2), not fs::remove: a directory squatting on a banner name must fail to delete,
// not vanish when it happens to be empty.
bool unlink_file(const fs::path& p, std::string& error) {
  if (::unlink(p.c_str()) == 0) return true;
  error = std::generic_category().message(errno);
  return false;
}

// path_of is banner_path or staging_path, which gives active and staged files the same preference:
// when both extensions exist, png wins.
template <typename PathOf>
std::optional<fs::path> first_regular(PathOf path_of) {
  for (const std::string_view ext : ACTIVE_EXTS) {
    fs::path candidate = path_of(ext);
    if (is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> ext_of(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  // Drops the leading dot, so ".png" becomes "png". The paths come from first_regular and so
  // always have an extension, which substr(1) needs in order not to throw.
  return text::lower(p->extension().string().substr(1));
}

[[noreturn]] void fail(const char* what, const fs::path& p) {
  sys_error::throw_errno(std::string(what) + " " + p.string());
}

void write_synced(const fs::path& p, std::string_view content) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open", p);
  // Saves errno because close and unlink may overwrite it before fail reports it. fail does not
  // return, so neither does this, and the write loop never adds a negative count to done.
  const auto give_up = [&](const char* what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(p.c_str());
    errno = saved;
    fail(what, p);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) give_up("write");
    // write may take less than it was given: if 65536 of 100000 bytes were taken, the next round
    // starts there with the remaining 34464.
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the caller renames the file; otherwise a power cut could leave
  // the final name on an empty or partial image.
  if (::fsync(fd) != 0) give_up("fsync");
  if (::close(fd) != 0) {
    ::unlink(p.c_str());
    fail("close", p);
  }
}

// Both extensions are cleared, not only the one about to be written: lookups prefer png, so an old
// staged png would hide a newly staged jpg.
void clear_prior_staged() {
  for (const std::string_view ext : ACTIVE_EXTS) {
    const fs::path prior = staging_path(ext);
    std::string error;
    if (is_present(prior) && !unlink_file(prior, error)) {
      logger()->warn("save_staging: could not clear prior {}: {}", prior.string(), error);
    }
  }
}

// Every active file but the one of kept_ext (none when empty).
bool delete_active_except(std::string_view kept_ext) {
  bool deleted = false;
  for (const std::string_view ext : ACTIVE_EXTS) {
    const fs::path p = banner_path(ext);
    std::string error;
    if (ext == kept_ext || !is_present(p)) continue;
    if (unlink_file(p, error)) {
      deleted = true;
      logger()->info("deleted active banner {}", p.string());
    } else {
      logger()->warn("delete_active_banner: failed on {}: {}", p.string(), error);
    }
  }
  return deleted;
}

}  // namespace

std::optional<fs::path> active_banner_path() { return first_regular(banner_path); }

std::optional<std::string> active_banner_ext() { return ext_of(active_banner_path()); }

bool has_active_banner() { return active_banner_path().has_value(); }

bool delete_active_banner() { return delete_active_except(""); }

fs::path staging_path(std::string_view ext) {
  return fs::path(BRANDING_DIR) / ("staging." + std::string(ext));
}

std::optional<fs::path> active_staging_path() { return first_regular(staging_path); }

std::optional<std::string> active_staging_ext() { return ext_of(active_staging_path()); }

bool has_staged_banner() { return active_staging_path().has_value(); }

fs::path save_staging(std::string_view content, std::string_view ext) {
  // Lookups and deletions try only these two extensions, so a file saved under another would never
  // be found or removed.
  if (ext != "png" && ext != "jpg") {
    throw settings_store::ValidationError("unsupported banner extension: " + text::repr(ext));
  }
  fs::create_directories(BRANDING_DIR);
  clear_prior_staged();
  fs::path final_path = staging_path(ext);
  // The temporary file sits in the same directory, so the rename stays within one file system and
  // replaces the target in one step. Its name ends in ".incoming", which no lookup matches, so an
  // unfinished image is never taken for a staged one.
  const fs::path incoming = final_path.string() + ".incoming";
  write_synced(incoming, content);
  if (::rename(incoming.c_str(), final_path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(incoming.c_str());
    errno = saved;
    fail("rename onto", final_path);
  }
  // Whatever the process's umask made of the new file, the portal must be able to read it.
  if (::chmod(final_path.c_str(), 0644) != 0) fail("chmod", final_path);
  logger()->info("staged banner {} ({} bytes)", final_path.string(), content.size());
  return final_path;
}

// True when at least one staged file was removed; a file that is not there counts neither as a
// deletion nor as a failure.
bool delete_staging() {
  bool deleted = false;
  for (const std::string_view ext : ACTIVE_EXTS) {
    const fs::path p = staging_path(ext);
    std::string error;
    if (!is_present(p)) continue;
    if (unlink_file(p, error)) {
      deleted = true;
    } else {
      logger()->warn("delete_staging: failed on {}: {}", p.string(), error);
    }
  }
  return deleted;
}

// The rename comes first: should it fail, the old banner is still in place. Only once the
// new one has taken its name does the banner of the other extension go.
std::optional<fs::path> confirm_staging() {
  const auto staged = active_staging_path();
  if (!staged) return std::nullopt;
  const std::string ext = *ext_of(staged);
  const fs::path target = banner_path(ext);
  // The rename also uses up the staged file, so no separate delete_staging is needed for it.
  if (::rename(staged->c_str(), target.c_str()) != 0) fail("rename onto", target);
  // With banner.png active and a jpg staged, banner.jpg is now in place and banner.png is the one
  // to remove.
  delete_active_except(ext);
  logger()->info("promoted staged banner → {}", target.string());
  return target;
}

}  // namespace taluvex::branding
