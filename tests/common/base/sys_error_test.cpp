// System call failures as exceptions: the errno is kept as the code, the message names the
// call, and a bare failure carries the error text alone.
#include "common/base/sys_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace sys_error = taluvex::sys_error;

TEST(SysError, CarriesTheErrnoAndNamesTheCall) {
  const struct {
    int err;
    const char* what;
    const char* message;
  } cases[] = {
      {ENOENT, "open /x", "open /x: No such file or directory"},
      {EACCES, "", "Permission denied"},
  };
  for (const auto& c : cases) {
    try {
      sys_error::throw_errno(c.err, c.what);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(c.err, std::generic_category()));
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  errno = EAGAIN;
  try {
    sys_error::throw_errno("recv");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EAGAIN);
  }
}
