// Entry point of every test binary: refuses to run outside the sandbox, where the tests
// would write the host's /etc, /run and /var/lib and load firewall rules into its kernel.
// The services' code runs here in-process, so the process is set up as a service's is.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/base/signals.hpp"
#include "support.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!taluvex::testing::in_sandbox()) {
    std::fprintf(stderr,
                 "refusing to run outside the test sandbox: use ctest, or "
                 "tests/support/sandbox %s\n",
                 argv[0]);
    return 2;
  }
  // A command that exits without reading all its input (a stand-in failing at once) must
  // cost the write, not the test program.
  taluvex::signals::ignore_sigpipe();
  return RUN_ALL_TESTS();
}
