// A failed system call as an exception: std::system_error carrying errno, so that callers can
// tell a missing file or a time-out from other failures by its code.
#pragma once

#include <string_view>

namespace taluvex::sys_error {

// Throws std::system_error for the current errno; what() is "<what>: <error text>", or the
// error text alone when what is empty.
[[noreturn]] void throw_errno(std::string_view what = {});
// The same for an errno value saved before other calls could change it.
[[noreturn]] void throw_errno(int err, std::string_view what = {});

}  // namespace taluvex::sys_error
