// The stand-ins bound over the host's programs never reach the programs themselves: the
// sandbox keeps /usr read-only, a failed write is reported, and stand-ins left in place by a
// run that died are refused rather than taken for the real programs or stacked over.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "session_support.hpp"
#include "support.hpp"

namespace taluvex::session::testing {
namespace {

namespace fs = std::filesystem;
using taluvex::testing::is_mount_point;
using taluvex::testing::KeptProgram;
using taluvex::testing::TempDir;
using taluvex::testing::write_file;

constexpr const char* PROGRAMS[] = {"/usr/sbin/nft", "/usr/sbin/ip", "/usr/sbin/tc"};

bool read_only(const fs::path& p) {
  struct statvfs st {};
  if (statvfs(p.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category());
  return (st.f_flag & ST_RDONLY) != 0;
}

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(taluvex::testing::in_sandbox()); }
};

TEST_F(StandIns, AWriteThatFailsIsReported) {
  EXPECT_THROW(write_file("/run/no-such-directory/file", "x"), std::system_error);
}

TEST_F(StandIns, TheHostsProgramsAndTheirKeptCopiesAreReadOnly) {
  for (const char* program : PROGRAMS) {
    // Checked first: on a writable /usr the write below would reach the real program.
    ASSERT_TRUE(read_only(program)) << program;
    TempDir dir("/run");
    const KeptProgram kept(program, dir.path());
    ASSERT_TRUE(read_only(kept.path())) << kept.path();
    EXPECT_THROW(write_file(kept.path(), ""), std::system_error) << kept.path();
  }
  host({"/usr/sbin/nft", "--version"});
  host({"/usr/sbin/tc", "-V"});
  host({"/usr/sbin/ip", "-V"});
}

TEST_F(StandIns, StandInsLeftInPlaceAreRefusedAndKeepWorking) {
  // A refusal that failed to come would write through to the programs on a writable /usr.
  for (const char* program : PROGRAMS) ASSERT_TRUE(read_only(program)) << program;
  FakeCommands fake;
  // What a run that died in its set-up leaves: stand-ins over all three programs.
  auto left = std::make_unique<HostStandIns>(fake);
  const std::string left_dir = std::getenv("TALUVEX_REAL_DIR");

  EXPECT_THROW(HostStandIns again(fake), std::runtime_error);
  EXPECT_THROW(taluvex::testing::TcStandIn tc(fake), std::runtime_error);
  EXPECT_THROW(taluvex::testing::stand_in("/usr/sbin/nft"), std::runtime_error);

  // The refused attempts mounted nothing: the stand-ins in place still reach the real programs
  // they keep, and going away they leave the programs bare.
  ASSERT_EQ(std::getenv("TALUVEX_REAL_DIR"), left_dir);
  host({"nft", "list", "tables"});
  host({"ip", "link", "show", "lo"});
  EXPECT_EQ(left->processes("nft"), 1u);
  EXPECT_EQ(left->processes("ip"), 1u);
  left.reset();
  for (const char* program : PROGRAMS) EXPECT_FALSE(is_mount_point(program)) << program;
  EXPECT_FALSE(fs::exists(left_dir));
}

TEST_F(StandIns, EachSetKeepsTheRealProgramsInADirectoryOfItsOwn) {
  FakeCommands fake;
  std::string first_dir;
  {
    const HostStandIns first(fake);
    first_dir = std::getenv("TALUVEX_REAL_DIR");
  }
  const HostStandIns second(fake);
  EXPECT_NE(std::getenv("TALUVEX_REAL_DIR"), first_dir);
  host({"nft", "list", "tables"});
  EXPECT_EQ(second.processes("nft"), 1u);
}

}  // namespace
}  // namespace taluvex::session::testing
