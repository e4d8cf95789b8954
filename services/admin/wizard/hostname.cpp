/*
 * Reads, suggests, checks and applies the box's hostname, and serves the wizard page and post
 * built on that. A posted name is lower-cased and checked, handed to hostnamectl, then written
 * into the hosts file. The step moves on to the WAN page once hostnamectl has succeeded, even if
 * the hosts rewrite failed. Working out the new hosts text is kept apart from reading and
 * replacing the file. Both handlers give up the call's gate while commands run and hold it again
 * to answer.
 */
#include "admin/wizard/hostname.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "admin/frame/about.hpp"
#include "admin/frame/admin.hpp"
#include "admin/frame/page.hpp"
#include "admin/wizard/wizard.hpp"
#include "common/base/atomic_file.hpp"
#include "common/base/command.hpp"
#include "common/base/files.hpp"
#include "common/base/sys_error.hpp"
#include "common/base/text.hpp"

namespace taluvex::admin::wizard {

namespace {

constexpr std::string_view LOOPBACK_NAME = "127.0.1.1";

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// "127.0.1.1", at least one blank, then a name.
bool names_loopback(std::string_view line) {
  if (!line.starts_with(LOOPBACK_NAME)) return false;
  std::string_view rest = line.substr(LOOPBACK_NAME.size());
  if (rest.empty() || !is_blank(rest.front())) return false;
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  return !rest.empty();
}

}  // namespace

bool is_valid_hostname(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return false;
  if (!is_name_char(name.front()) || !is_name_char(name.back())) return false;
  for (const char c : name) {
    if (!is_name_char(c) && c != '-') return false;
  }
  return true;
}

std::string current_hostname() {
  command::Options options;
  options.timeout = std::chrono::seconds(3);
  const command::Result r = command::run({"hostname"}, options);
  if (r.ok()) {
    const std::string name(text::strip(r.out));
    // A command that succeeds but prints only white space gives the fallback at once;
    // /etc/hostname is read only when the command did not succeed.
    return name.empty() ? FALLBACK_HOSTNAME : name;
  }
  try {
    const std::string name(text::strip(files::read_all("/etc/hostname")));
    return name.empty() ? FALLBACK_HOSTNAME : name;
  } catch (const std::exception&) {
    return FALLBACK_HOSTNAME;
  }
}

std::string default_hostname() {
  const std::optional<std::string> id = about::device_identifier().id;
  // Ten characters are the four of "TLX-" and the six taken below: "TLX-A1B2C3D4" gives
  // "taluvex-a1b2c3", 14 characters and so within the limit of is_valid_hostname().
  if (id && id->starts_with("TLX-") && id->size() >= 10) {
    return "taluvex-" + text::lower(std::string_view(*id).substr(4, 6));
  }
  return "taluvex-sbc";
}

std::string hosts_with_name(std::string_view hosts, std::string_view name) {
  const std::string wanted = std::string(LOOPBACK_NAME) + "\t" + std::string(name);
  std::vector<std::string> lines = text::split(hosts, '\n');
  bool found = false;
  // A matching line is replaced whole, so further aliases or a comment on it go too, and several
  // matching lines all become the same text.
  for (std::string& line : lines) {
    if (!names_loopback(line)) continue;
    line = wanted;
    found = true;
  }
  if (found) return text::join(lines, "\n");
  return std::string(text::rstrip(hosts)) + "\n" + wanted + "\n";
}

void sync_hosts_file(const std::filesystem::path& path, std::string_view name) {
  const std::string before = files::read_all(path);
  const std::string after = hosts_with_name(before, name);
  if (after == before) return;
  struct stat st {};
  // The replacement can be a new file, so mode and owner are read from the old one first. Masking
  // with 07777 drops the file type bits that st_mode also holds.
  if (stat(path.c_str(), &st) != 0) sys_error::throw_errno("stat " + path.string());
  // A file bound onto the path (a container's /etc/hosts) is written over in place.
  atomic_file::write_or_overwrite(path, after, st.st_mode & 07777,
                                  [&st](const std::filesystem::path& temporary) {
                                    if (chown(temporary.c_str(), st.st_uid, st.st_gid) != 0) {
                                      sys_error::throw_errno("chown " + temporary.string());
                                    }
                                  });
}

Applied apply_hostname(const std::string& name) {
  if (!is_valid_hostname(name)) return {false, "invalid hostname format"};
  command::Options options;
  options.timeout = std::chrono::seconds(10);
  const command::Result r = command::run({"hostnamectl", "set-hostname", name}, options);
  // These two cases are told apart before the exit code is looked at. A negative code cannot be an
  // exit status, so its text comes from r.error and not from the program's stderr.
  if (r.not_found) return {false, "hostnamectl not available"};
  if (r.timed_out) return {false, "hostnamectl timed out"};
  if (r.exit_code != 0) {
    if (r.exit_code < 0) return {false, "hostnamectl error: " + r.error};
    const std::string err(text::strip(r.err));
    return {false, "hostnamectl failed: " + (err.empty() ? std::to_string(r.exit_code) : err)};
  }
  try {
    sync_hosts_file(HOSTS_FILE, name);
  } catch (const std::exception& e) {
    logger()->warn("hostname applied but /etc/hosts rewrite failed: {}", e.what());
  }
  return {true, ""};
}

namespace {

web::Response wizard_hostname_page(Call& call) {
  if (auto gate = page_gate(call)) return *gate;
  std::string current;
  {
    // current_hostname() may wait three seconds for its command, so it runs without the gate; the
    // page is drawn after the block.
    const web::GateRelease open(call.gate);
    current = current_hostname();
  }
  return page(call, "hostname",
              {{"current_hostname", current}, {"suggested_hostname", default_hostname()}});
}

web::Response wizard_hostname_apply(Call& call) {
  if (auto gate = post_gate(call)) return *gate;
  // Lower-casing comes before the check, so "MyBox" is taken as "mybox" and not refused.
  const std::string name = text::lower(text::strip(call.fields.text("hostname")));
  if (!is_valid_hostname(name)) return refuse("hostname", "invalid_hostname");
  Applied applied;
  {
    const web::GateRelease open(call.gate);
    applied = apply_hostname(name);
  }
  if (!applied.ok) {
    logger()->warn("apply_hostname({}) failed: {}", text::repr(name), applied.message);
    return refuse("hostname", "apply_failed");
  }
  audit_log(call, "wizard.hostname_set", "wizard", name, {{"value", name}});
  return web::see_other("/wizard/wan");
}

}  // namespace

void add_hostname_handlers(Handlers& handlers) {
  handlers.emplace("wizard_hostname_page", wizard_hostname_page);
  handlers.emplace("wizard_hostname_apply", wizard_hostname_apply);
}

}  // namespace taluvex::admin::wizard
