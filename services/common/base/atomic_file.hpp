// Files that other programs read are replaced in one step: a temporary sibling unique to
// this writer, flushed and synchronised, given its mode, then renamed over the target. The
// temporary is a hidden file (".name.tmp.XXXXXX"): programs that read a whole directory, such
// as dnsmasq its conf-dir, skip hidden names, so one left by a power cut is never taken for
// configuration.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace taluvex::atomic_file {

// Looks at the finished temporary (synced, with its final mode) before it replaces the
// target, for files whose reader must accept them first; it refuses by throwing.
using Check = std::function<void(const std::filesystem::path& temporary)>;

// Throws std::system_error when any step fails, or what the check threw; the temporary file
// is removed then and the target is left as it was. The temporary is created 0600 with
// O_EXCL, so a file holding a secret is never readable by others, even for a moment.
void write(const std::filesystem::path& target, std::string_view content, mode_t mode = 0644,
           const Check& check = {});

}  // namespace taluvex::atomic_file
