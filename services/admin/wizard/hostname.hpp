// The wizard's hostname step: the name the box runs under, the suggested one, and the apply
// (hostnamectl, then the 127.0.1.1 line of /etc/hosts).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace taluvex::admin::wizard {

inline constexpr const char* FALLBACK_HOSTNAME = "taluvex-sbc";
inline constexpr const char* HOSTS_FILE = "/etc/hosts";

// 3 to 32 characters of a-z, 0-9 and "-", neither first nor last a "-".
bool is_valid_hostname(std::string_view name);

// What `hostname` prints (3 s), else /etc/hostname, else FALLBACK_HOSTNAME; never fails.
std::string current_hostname();
// "taluvex-" and the identifier's first six hex digits lower-cased, or "taluvex-sbc".
std::string default_hostname();

struct Applied {
  bool ok = false;
  std::string message;  // "" on success
};
// hostnamectl set-hostname (10 s), then /etc/hosts brought in step: its failure is only
// logged, since the name is set by then.
Applied apply_hostname(const std::string& name);

// The hosts text with every "127.0.1.1<blanks><name>..." line made "127.0.1.1<TAB>name", or,
// without one, the text's trailing white space dropped and that line appended. A line of the
// address alone is left as it is; no other line changes.
std::string hosts_with_name(std::string_view hosts, std::string_view name);

// Rewrites the hosts file when its text changes: a sibling with the file's mode and owner,
// synced and renamed over it; in place only when it cannot be renamed over (a file bound
// onto the path). Throws on failure.
void sync_hosts_file(const std::filesystem::path& path, std::string_view name);

}  // namespace taluvex::admin::wizard
