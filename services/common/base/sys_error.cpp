/*
 * Wraps an errno value in std::system_error; the short form reads errno before building the
 * message, which could change it.
 */
#include "common/base/sys_error.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace taluvex::sys_error {

void throw_errno(std::string_view what) { throw_errno(errno, what); }

void throw_errno(int err, std::string_view what) {
  if (what.empty()) throw std::system_error(err, std::generic_category());
  throw std::system_error(err, std::generic_category(), std::string(what));
}

}  // namespace taluvex::sys_error
