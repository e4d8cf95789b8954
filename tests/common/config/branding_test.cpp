// The banner slots on the real directory: staging, promotion, cancel and delete, and what a
// failed promotion must leave in place.
#include "common/config/branding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "common/config/settings_store.hpp"
#include "support.hpp"

namespace br = taluvex::branding;
namespace fs = std::filesystem;
using taluvex::testing::LogCapture;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

namespace {

// The log texts expected below spell this directory out as /var/lib/taluvex/branding, so a change
// to BRANDING_DIR has to be repeated in them.
const fs::path BANNER_DIR = br::BRANDING_DIR;

// Lists what is really on disk, so a test can demand an exact set of files and notice a leftover
// one.
std::vector<std::string> files_in_dir() {
  std::vector<std::string> names;
  // directory_iterator throws on a missing directory, and after SetUp the directory is missing
  // until something is staged.
  if (!fs::exists(BANNER_DIR)) return names;
  for (const auto& e : fs::directory_iterator(BANNER_DIR)) names.push_back(e.path().filename());
  // Directory order is unspecified; sorting makes the comparison with a literal vector stable.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  // The mask drops the file type bits, so a regular file's 0100644 becomes 0644. A path that stat
  // cannot read leaves st zeroed and gives 0, which matches no expected mode.
  return st.st_mode & 07777;
}

class Branding : public ::testing::Test {
 protected:
  // Removes the directory itself, not just its files, so save_staging also has to create it.
  void SetUp() override { fs::remove_all(BANNER_DIR); }
};

}  // namespace

TEST_F(Branding, EmptySlotsAnswerNothing) {
  EXPECT_FALSE(br::has_active_banner());
  EXPECT_FALSE(br::has_staged_banner());
  EXPECT_EQ(br::active_banner_ext(), std::nullopt);
  EXPECT_EQ(br::active_staging_ext(), std::nullopt);
  EXPECT_FALSE(br::delete_staging());
  EXPECT_FALSE(br::delete_active_banner());
  EXPECT_EQ(br::confirm_staging(), std::nullopt);
  // staging_path only builds a name: it takes "gif", which save_staging refuses.
  EXPECT_EQ(br::staging_path("gif"), BANNER_DIR / "staging.gif");
}

TEST_F(Branding, StageReplaceConfirmCancelDelete) {
  LogCapture logs;
  EXPECT_EQ(br::save_staging("JPEG", "jpg"), BANNER_DIR / "staging.jpg");
  EXPECT_EQ(br::active_staging_ext(), "jpg");

  // A png upload replaces the staged jpg; a second png upload replaces the first.
  br::save_staging("first", "png");
  EXPECT_EQ(br::save_staging("second", "png"), BANNER_DIR / "staging.png");
  // The exact list shows that the jpg went when the png arrived and that no temporary file stayed
  // behind.
  EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"staging.png"}));
  EXPECT_EQ(read_file(BANNER_DIR / "staging.png"), "second");
  EXPECT_TRUE(logs.contains("staged banner /var/lib/taluvex/branding/staging.png (6 bytes)"));
  EXPECT_FALSE(br::has_active_banner());

  EXPECT_EQ(br::confirm_staging(), BANNER_DIR / "banner.png");
  // Promotion moves the file: the staging name is gone, so a second confirm would find nothing.
  EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"banner.png"}));
  EXPECT_EQ(br::active_banner_path(), BANNER_DIR / "banner.png");
  EXPECT_TRUE(logs.contains("promoted staged banner → /var/lib/taluvex/branding/banner.png"));

  // Promoting a jpg over an active png leaves only the jpg.
  br::save_staging("new jpeg", "jpg");
  EXPECT_EQ(br::active_banner_ext(), "png");  // untouched while only staged
  // Writing banner.jpg cannot overwrite banner.png, as the names differ, so promotion has to
  // delete the other extension itself. The log line checked below shows that deletion.
  EXPECT_EQ(br::confirm_staging(), BANNER_DIR / "banner.jpg");
  EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"banner.jpg"}));
  EXPECT_EQ(read_file(BANNER_DIR / "banner.jpg"), "new jpeg");
  EXPECT_TRUE(logs.contains("deleted active banner /var/lib/taluvex/branding/banner.png"));

  // Nothing staged: confirm changes nothing.
  EXPECT_EQ(br::confirm_staging(), std::nullopt);
  EXPECT_EQ(br::active_banner_ext(), "jpg");

  br::save_staging("cancel me", "png");
  // The result tells whether a file was removed, hence true now and false on the repeat.
  EXPECT_TRUE(br::delete_staging());
  EXPECT_FALSE(br::has_staged_banner());
  EXPECT_FALSE(br::delete_staging());

  EXPECT_TRUE(br::delete_active_banner());
  EXPECT_FALSE(br::delete_active_banner());
  EXPECT_TRUE(files_in_dir().empty());
}

TEST_F(Branding, RefusesOtherExtensionsBeforeTouchingTheDisk) {
  // A refused upload must not cost the operator the banner already staged; this file is the
  // witness for that.
  br::save_staging("kept", "jpg");
  // The extension must match exactly: no capitals, no leading dot, no empty text, and nothing that
  // would alter the path once appended to "staging.".
  const struct {
    std::string ext, message;
  } cases[] = {
      {"PNG", "unsupported banner extension: 'PNG'"},
      {".png", "unsupported banner extension: '.png'"},
      {"gif", "unsupported banner extension: 'gif'"},
      {"", "unsupported banner extension: ''"},
      {"png/../x", "unsupported banner extension: 'png/../x'"},
  };
  for (const auto& c : cases) {
    try {
      br::save_staging("data", c.ext);
      // ADD_FAILURE records the error without leaving the test, so the remaining extensions are
      // still tried.
      ADD_FAILURE() << c.ext << " accepted";
    } catch (const taluvex::settings_store::ValidationError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"staging.jpg"}));
  EXPECT_EQ(read_file(BANNER_DIR / "staging.jpg"), "kept");
}

TEST_F(Branding, PngWinsWhenBothExtensionsArePresent) {
  fs::create_directories(BANNER_DIR);
  write_file(BANNER_DIR / "banner.png", "p");
  write_file(BANNER_DIR / "banner.jpg", "j");
  write_file(BANNER_DIR / "staging.jpg", "sj");
  write_file(BANNER_DIR / "staging.png", "sp");
  // The two banner files are written png first and the two staging files jpg first, so the choice
  // of png cannot come from creation order.
  EXPECT_EQ(br::active_banner_path(), BANNER_DIR / "banner.png");
  EXPECT_EQ(br::active_banner_ext(), "png");
  EXPECT_EQ(br::active_staging_path(), BANNER_DIR / "staging.png");

  LogCapture logs;
  EXPECT_TRUE(br::delete_active_banner());
  // Deletion clears both extensions and logs each file. Stopping after the png would make the jpg
  // the active banner.
  EXPECT_EQ(logs.count("deleted active banner"), 2u);
  EXPECT_TRUE(br::delete_staging());
  EXPECT_TRUE(files_in_dir().empty());
}

TEST_F(Branding, EmptyContentIsStagedAsAnEmptyFile) {
  LogCapture logs;
  const auto path = br::save_staging("", "png");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(logs.contains("staged banner /var/lib/taluvex/branding/staging.png (0 bytes)"));
}

TEST_F(Branding, DirectoryInTheWayIsNoBannerAndAFailedPromotionKeepsTheOldOne) {
  // A directory under the banner's name blocks that path: it cannot be unlinked like a file, nor
  // replaced by renaming a file onto it.
  fs::create_directories(BANNER_DIR / "banner.png");
  {
    LogCapture logs;
    EXPECT_FALSE(br::has_active_banner());
    // The failed removal is logged and answered with false instead of thrown.
    EXPECT_FALSE(br::delete_active_banner());
    EXPECT_TRUE(logs.contains(
        "delete_active_banner: failed on /var/lib/taluvex/branding/banner.png: Is a directory"));
    EXPECT_TRUE(fs::is_directory(BANNER_DIR / "banner.png"));
  }

  write_file(BANNER_DIR / "banner.jpg", "old banner");
  br::save_staging("new banner", "png");
  // The new png cannot take the place of the directory. The jpg survives because the old banner is
  // deleted only once the new one is in place, and the staged file stays for another try.
  EXPECT_THROW(br::confirm_staging(), std::system_error);
  EXPECT_EQ(br::active_banner_path(), BANNER_DIR / "banner.jpg");
  EXPECT_EQ(read_file(BANNER_DIR / "banner.jpg"), "old banner");
  EXPECT_EQ(read_file(BANNER_DIR / "staging.png"), "new banner");
}

TEST_F(Branding, FilesAreWorldReadableWhateverTheUmask) {
  // Under 077 a plain create with 0644 would end as 0600, so the mode has to be set explicitly.
  // The umask belongs to the whole process and is put back before the checks.
  const mode_t saved = umask(077);
  const auto staged = br::save_staging("img", "png");
  const mode_t staged_mode = mode_of(staged);
  const auto active = br::confirm_staging();
  umask(saved);
  EXPECT_EQ(staged_mode, 0644u);
  EXPECT_EQ(mode_of(*active), 0644u);
  EXPECT_FALSE(fs::exists(staged));
  // Uploads must leave no ".incoming" file beside the staged name.
  EXPECT_FALSE(fs::exists(fs::path(staged.string() + ".incoming")));
}
