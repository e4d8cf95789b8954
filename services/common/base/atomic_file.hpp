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

// For a file a sandboxed service may write but whose directory it may not (the unit binds
// that one file writable): replaced as write() does where that can be done; where the
// directory is read-only or the target is a mount point, the same check runs on a copy in
// the temporary directory and the file is then written over in place, keeping its mode and
// owner. In place is not one step: a power cut midway can leave the file half old, half new,
// so only files their services render again whenever they apply them take this.
void write_or_overwrite(const std::filesystem::path& target, std::string_view content,
                        mode_t mode = 0644, const Check& check = {});

}  // namespace taluvex::atomic_file
