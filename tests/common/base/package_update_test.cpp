// What the update check and the installer trust: only a repository definition whose every
// entry makes apt verify signatures against an existing keyring (other files of apt are never
// read: the update's apt reads this one alone), and only versions in Debian's syntax.
#include "common/base/package_update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support.hpp"

namespace fs = std::filesystem;
namespace pkg = taluvex::package_update;
using taluvex::testing::write_file;
using Verdict = pkg::SourceCheck::Verdict;

// The last hyphen starts the revision, so "1:2.3.4-5-6" is epoch 1, upstream version 2.3.4-5 and
// revision 6. A tilde, a plus sign and letters are allowed after the leading digit.
TEST(PackageUpdate, VersionsInDebianSyntaxOnly) {
  for (const char* good : {"1.6.16", "99.0.0", "0", "2:1.0-1", "1.0~rc1", "1.0+git20240101-3",
                           "1.0-1ubuntu0.1", "1:2.3.4-5-6"}) {
    EXPECT_TRUE(pkg::is_debian_version(good)) << good;
  }
  // Nothing is trimmed or repaired: one blank at either end is enough to refuse. In "1.0-1:2" the
  // text before the colon is no number, so it cannot be an epoch. Option-like, shell and path text
  // such as "--recover", "$(reboot)" and "1.0/../x" fails too.
  for (const char* bad : {"", "(none)", "v1.0", "1.0 ", " 1.0", "1.0;reboot", "$(reboot)", "-1",
                          "1.0-", ":1.0", "a:1.0", "1:", "1.0_1", "1.0/../x", "1.0\n2.0",
                          "1.0-1:2", "1.0-a_b", "--recover"}) {
    EXPECT_FALSE(pkg::is_debian_version(bad)) << bad;
  }
  // The colon of the epoch becomes %3a, the way apt writes it in the names of its downloaded
  // archives.
  EXPECT_EQ(pkg::archive_version("2:1.0-1"), "2%3a1.0-1");
}

// Works on the real paths under /etc/apt, because check_sources takes no path to redirect. The
// fixture shares its name with the result type, which the tests therefore write as
// pkg::SourceCheck.
class SourceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the next lines delete the system's apt sources. A fatal failure here
    // returns before anything is removed, and the test body is then skipped.
    ASSERT_TRUE(taluvex::testing::in_sandbox());
    fs::remove("/etc/apt/sources.list");
    for (const auto& item : fs::directory_iterator("/etc/apt/sources.list.d")) {
      fs::remove(item.path());
    }
    fs::create_directories("/etc/apt/keyrings");
    write_file("/etc/apt/keyrings/t.gpg", "a public key");
    // Exists but holds nothing, so a check for existence alone would wrongly accept it.
    write_file("/etc/apt/keyrings/empty.gpg", "");
  }
};

// own_good is own_prefix plus a valid Signed-By, so most rows differ from an accepted definition
// in one respect. Every keyring named must be usable: one present and one missing is still
// not_signed. An option that weakens verification overrides a good keyring, but "Trusted: no" does
// not, and a stanza with "Enabled: no" is left out of the verdict.
TEST_F(SourceCheck, TrustsOnlyEntriesAptMustVerify) {
  const std::string uri = "https://repo.example.net/taluvex";
  const std::string own_prefix = "Types: deb\nURIs: " + uri + "\nSuites: stable\nComponents: main\n";
  const std::string own_good = own_prefix + "Signed-By: /etc/apt/keyrings/t.gpg\n";
  const struct Case {
    const char* what;
    // nullopt means that the file is not written at all, which is a different case from a file
    // with poor content.
    std::optional<std::string> own;
    std::map<std::string, std::string> others;
    Verdict verdict;
  } cases[] = {
      {"no source file", std::nullopt, {}, Verdict::missing},
      {"signed", own_good, {}, Verdict::trusted},
      {"a comment and a second stanza, both signed",
       "# the image's\n" + own_good + "\nTypes: deb\nURIs: " + uri +
           "-b\nSuites: x\nComponents: main\nSigned-By:\n /etc/apt/keyrings/t.gpg\n",
       {}, Verdict::trusted},
      {"no Signed-By", own_prefix, {}, Verdict::not_signed},
      {"keyring missing", own_prefix + "Signed-By: /etc/apt/keyrings/gone.gpg\n", {},
       Verdict::not_signed},
      {"keyring empty", own_prefix + "Signed-By: /etc/apt/keyrings/empty.gpg\n", {},
       Verdict::not_signed},
      {"one of two keyrings missing",
       own_prefix + "Signed-By: /etc/apt/keyrings/t.gpg, /etc/apt/keyrings/gone.gpg\n", {},
       Verdict::not_signed},
      {"a fingerprint, no keyring", own_prefix + "Signed-By: 0123456789ABCDEF0123456789ABCDEF\n",
       {}, Verdict::not_signed},
      {"Trusted: yes", own_good + "Trusted: yes\n", {}, Verdict::not_signed},
      {"trusted in odd case", own_good + "trusted: YES\n", {}, Verdict::not_signed},
      {"Allow-Insecure", own_good + "Allow-Insecure: yes\n", {}, Verdict::not_signed},
      {"Allow-Weak", own_good + "Allow-Weak: true\n", {}, Verdict::not_signed},
      {"Allow-Downgrade-To-Insecure", own_good + "Allow-Downgrade-To-Insecure: 1\n", {},
       Verdict::not_signed},
      {"Trusted: no", own_good + "Trusted: no\n", {}, Verdict::trusted},
      {"no URI at all", "Types: deb\nSigned-By: /etc/apt/keyrings/t.gpg\n", {},
       Verdict::not_signed},
      {"a disabled stanza that would trust it",
       own_good + "\n" + own_prefix + "Trusted: yes\nEnabled: no\n", {}, Verdict::trusted},
      {"other files trusting the same URI: apt is never let read them",
       own_good,
       {{"/etc/apt/sources.list.d/extra.list", "deb [trusted=yes] " + uri + " stable main\n"},
        {"/etc/apt/sources.list", "deb " + uri + "/ stable main\n"}},
       Verdict::trusted},
  };
  for (const Case& c : cases) {
    // The framework calls SetUp once per test, not once per row, so it is repeated here to keep
    // the files of one row from reaching the next.
    SetUp();
    if (c.own) write_file(pkg::SOURCES_PATH, *c.own);
    for (const auto& [path, content] : c.others) write_file(path, content);
    const pkg::SourceCheck check = pkg::check_sources();
    EXPECT_EQ(check.verdict, c.verdict) << c.what;
    // The domain is compared only for accepted definitions. In the row with two stanzas, "-b"
    // lengthens the path and not the host, so the expected domain is the same.
    if (c.verdict == Verdict::trusted) {
      EXPECT_EQ(check.domain, "repo.example.net") << c.what;
    }
  }
}

TEST_F(SourceCheck, DomainIsTheHostOfTheFirstUri) {
  for (const auto& [uri, host] : std::map<std::string, std::string>{
           {"http://127.0.0.1:8080/", "127.0.0.1"},
           {"https://user@updates.example.org/repo", "updates.example.org"},
           {"http://[fd00::1]:80/x", "fd00::1"}}) {
    // The second URI on the same line shows that the first one supplies the domain. The stanza has
    // no Types or Suites and is still accepted, so the verdict here rests on the URI and the
    // keyring.
    write_file(pkg::SOURCES_PATH, "URIs: " + uri + " https://second.example.org/\n"
                                  "Signed-By: /etc/apt/keyrings/t.gpg\n");
    const pkg::SourceCheck check = pkg::check_sources();
    EXPECT_EQ(check.verdict, Verdict::trusted) << uri;
    EXPECT_EQ(check.domain, host) << uri;
  }
}
