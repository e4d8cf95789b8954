// The device identifier: the identity chain over fixture /sys and /proc trees, and the
// identifier file at its production path (/etc/taluvex/tlx_id in the sandbox's private /etc),
// with a read-only /etc and two processes racing for the random fallback.
#include "common/records/tlx_id.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/log.hpp"
#include "common/base/text.hpp"
#include "host_tree.hpp"
#include "support.hpp"

namespace tlx = taluvex::tlx_id;
namespace fs = std::filesystem;
using taluvex::testing::mode_of;
using taluvex::testing::HostTree;
using taluvex::testing::LogCapture;
using taluvex::testing::ReadOnlyEtc;
using taluvex::testing::read_file;
using taluvex::testing::write_file;

namespace {

const fs::path FILE_PATH = tlx::TLX_ID_PATH;
// The expected identifiers are written out instead of computed, so a change in how a value is
// turned into an identifier fails here. Such a change would give existing boxes a new identity.
const char* NIC_ID = "TLX-2BDD7B-168D97";  // 001a2b3c4d5e
const char* CID_ID = "TLX-F65768-A29292";  // 1b534d454230305110a5b4c3d2e10140
// Upper case with a newline at the end, while the expected value is lower case and trimmed: the
// rows using it also check the clean-up before the identifier is computed.
const char* CID = "1B534D454230305110A5B4C3D2E10140\n";
const char* UUID_ID = "TLX-49F2D9-6D5171";  // 4c4c4544-0042-3510-8052-b4c04f4b4e32
// These are paths as the box sees them; HostTree places them below its own root, so the machine
// running the tests has no say.
const char* PRODUCT_UUID = "/sys/class/dmi/id/product_uuid";
const char* CPUINFO = "/proc/cpuinfo";
const char* DT_MODEL = "/sys/firmware/devicetree/base/model";

// Root lies on the second partition, but the CID belongs to the card. The chain has to get from
// mmcblk0p2 to mmcblk0, which is why the partition is registered under its disk.
void sd_card(const HostTree& t, const std::string& cid) {
  t.root_on("/dev/mmcblk0p2");
  t.partition("mmcblk0", "mmcblk0p2");
  t.put("/sys/block/mmcblk0/device/cid", cid);
}

void disk_serial(const HostTree& t, const std::string& disk, const std::string& serial) {
  t.put("/sys/block/" + disk + "/device/serial", serial);
}

// The box with no hardware source at all: an ARM board on an overlay, no physical NIC.
HostTree no_source() { return HostTree("armv7l"); }

HostTree nic_box() {
  HostTree t("armv7l");
  t.nic("eth0", "00:1a:2b:3c:4d:5e");
  return t;
}

// Whatever lies at the path goes, even a directory, as one test leaves there. The parent is made
// again so that write_file can store a file directly.
void clear_file() {
  fs::remove_all(FILE_PATH);
  fs::create_directories(FILE_PATH.parent_path());
}

// For the tests that touch the identifier file. Those under TlxIdChain read fixture trees and
// leave the file alone.
class TlxId : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(taluvex::log::setup());
    clear_file();
  }
};

}  // namespace

// Each row builds a tree and states which source must win, the cleaned value, the identifier and
// the exact warnings. Most rows make an earlier source unusable and add a network card, so the
// fall-through ends in the known NIC_ID.
TEST(TlxIdChain, SourcesInOrder) {
  struct Row {
    const char* name;
    const char* machine;
    std::function<void(const HostTree&)> build;
    // The word "random" selects the branch below in which resolve_identity finds nothing and
    // compute throws.
    const char* source;
    const char* value;  // empty when no source is usable
    const char* id;
    // The complete list of expected lines in their order; an empty list demands silence.
    std::vector<std::string> warnings;
  };
  const char* uuid = "4c4c4544-0042-3510-8052-b4c04f4b4e32";
  const std::vector<Row> rows = {
      {"ARM: a valid product_uuid is never read, the card's CID decides", "aarch64",
       [](const HostTree& t) {
         // This UUID is good enough to win on x86_64 in a later row, so it is the machine type
         // alone that rules it out here.
         t.put(PRODUCT_UUID, "4c4c4544-0042-3510-8052-b4c04f4b4e32\n");
         sd_card(t, CID);
       },
       "boot-medium-serial", "1b534d454230305110a5b4c3d2e10140", CID_ID, {}},
      {"x86: upper-case placeholder UUID warned about, then the disk", "x86_64",
       [](const HostTree& t) {
         // The warning quotes the value in lower case, so the comparison with placeholders does
         // not depend on how the firmware writes it.
         t.put(PRODUCT_UUID, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n");
         t.root_on("/dev/sda1");
         t.partition("sda", "sda1");
         // Blanks around the serial are cut and letters lowered before the identifier is computed,
         // so the padding does not affect it.
         disk_serial(t, "sda", "  WD-WCC4N1234567 \n");
       },
       "boot-medium-serial", "wd-wcc4n1234567", "TLX-019AF7-ECB9F7",
       {"SMBIOS product_uuid present but unusable: 'ffffffff-ffff-ffff-ffff-ffffffffffff'"}},
      {"x86: a valid UUID wins and the boot medium is not looked at", "x86_64",
       [](const HostTree& t) {
         t.put(PRODUCT_UUID, " 4C4C4544-0042-3510-8052-B4C04F4B4E32 \n");
         t.remove("/proc/mounts");  // examined, it would warn
       },
       "smbios-uuid", uuid, UUID_ID, {}},
      {"AMD64 counts as x86_64", "AMD64",
       [](const HostTree& t) { t.put(PRODUCT_UUID, "4c4c4544-0042-3510-8052-b4c04f4b4e32"); },
       "smbios-uuid", uuid, UUID_ID, {}},
      {"i686 does not", "i686",
       [](const HostTree& t) {
         // The value is the one accepted for AMD64, yet the result is the network card's: the UUID
         // source is open to 64-bit x86 and not to i686.
         t.put(PRODUCT_UUID, "4c4c4544-0042-3510-8052-b4c04f4b4e32");
         t.nic("eth0", "00:1a:2b:3c:4d:5e");
       },
       "nic-mac", "001a2b3c4d5e", NIC_ID, {}},
      {"empty product_uuid: silent; NVMe partition reads the namespace's serial", "x86_64",
       [](const HostTree& t) {
         // A blank value counts as no value. Unlike the placeholder above, it gives no warning.
         t.put(PRODUCT_UUID, "\n");
         t.root_on("/dev/nvme0n1p2");
         // Cutting the digits off the end of nvme0n1p2 would leave nvme0n1p, which is no disk; the
         // right one is nvme0n1.
         t.partition("nvme0n1", "nvme0n1p2");
         disk_serial(t, "nvme0n1", "S4EWNF0M123456\n");
       },
       "boot-medium-serial", "s4ewnf0m123456", "TLX-E91091-A7A815", {}},
      {"root on a whole disk reads that disk", "aarch64",
       [](const HostTree& t) {
         t.root_on("/dev/sda");
         t.whole_disk("sda");
         disk_serial(t, "sda", "ZA1B2C3D");
       },
       "boot-medium-serial", "za1b2c3d", "TLX-8576ED-76EA39", {}},
      {"a /proc/mounts without a / line: no boot medium, silently", "aarch64",
       [](const HostTree& t) {
         t.put("/proc/mounts", "proc /proc proc rw 0 0\n");
         t.nic("eth0", "00:1a:2b:3c:4d:5e");
       },
       "nic-mac", "001a2b3c4d5e", NIC_ID, {}},
      {"/dev/root, unknown to sysfs, is tried as written", "aarch64",
       [](const HostTree& t) {
         t.root_on("/dev/root");
         t.nic("eth0", "00:1a:2b:3c:4d:5e");
       },
       "nic-mac", "001a2b3c4d5e", NIC_ID, {}},
      {"a CID of zeros is unusable, silently", "aarch64",
       [](const HostTree& t) {
         // The length is right here, so it is the lack of any non-zero digit that rules the value
         // out.
         sd_card(t, std::string(32, '0'));
         t.nic("eth0", "00:1a:2b:3c:4d:5e");
       },
       "nic-mac", "001a2b3c4d5e", NIC_ID, {}},
      {"a CID of 15 characters is unusable", "aarch64",
       [](const HostTree& t) {
         sd_card(t, "1b534d454230305");
         t.nic("eth0", "00:1a:2b:3c:4d:5e");
       },
       "nic-mac", "001a2b3c4d5e", NIC_ID, {}},
      {"a card without a CID file: no warning", "aarch64",
       [](const HostTree& t) {
         sd_card(t, CID);
         // The card itself stays in the tree and just its CID file goes, which tells a missing
         // file, passed over in silence, from one that fails to read.
         t.remove("/sys/block/mmcblk0/device/cid");
         t.nic("eth0", "00:1a:2b:3c:4d:5e");
       },
       "nic-mac", "001a2b3c4d5e", NIC_ID, {}},
      {"a CID that cannot be read warns", "aarch64",
       [](const HostTree& t) {
         sd_card(t, CID);
         t.remove("/sys/block/mmcblk0/device/cid");
         // A directory in the file's place fails to read even for root, whom permission bits would
         // not stop.
         fs::create_directories(t.at("/sys/block/mmcblk0/device/cid"));
         t.nic("eth0", "00:1a:2b:3c:4d:5e");
       },
       "nic-mac", "001a2b3c4d5e", NIC_ID,
       {"read mmc CID failed for mmcblk0: Is a directory"}},
      {"a serial of seven characters is rejected", "aarch64",
       [](const HostTree& t) {
         t.root_on("/dev/sda");
         t.whole_disk("sda");
         // One character below the minimum; the row with 0000000a passes with eight.
         disk_serial(t, "sda", "ZA1B2C3");
         t.nic("eth0", "00:1a:2b:3c:4d:5e");
       },
       "nic-mac", "001a2b3c4d5e", NIC_ID, {}},
      {"a serial of zeros and blanks is rejected", "aarch64",
       [](const HostTree& t) {
         t.root_on("/dev/sda");
         t.whole_disk("sda");
         // Twelve characters, so the length would do. The value fails because nothing is left
         // besides zeros and blanks.
         disk_serial(t, "sda", "0000 0000 00");
         t.nic("eth0", "00:1a:2b:3c:4d:5e");
       },
       "nic-mac", "001a2b3c4d5e", NIC_ID, {}},
      {"eight characters with one non-zero are accepted", "aarch64",
       [](const HostTree& t) {
         t.root_on("/dev/sda");
         t.whole_disk("sda");
         disk_serial(t, "sda", "0000000a");
       },
       "boot-medium-serial", "0000000a", "TLX-E3038A-6EC956", {}},
      {"Raspberry Pi: a zero serial line is skipped, the next taken", "aarch64",
       [](const HostTree& t) {
         // The device tree ends its strings with a NUL. The text has 30 characters, and the length
         // of 31 keeps the NUL in the string, where the plain constructor would stop before it.
         t.put(DT_MODEL, std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
         // The second line has its key in lower case and one blank before the colon, and its value
         // in upper case: the key is matched whatever its case and the value is lowered.
         t.put(CPUINFO, "processor\t: 0\nSerial\t\t: 0000000000000000\nserial : 10000000ABCDEF12\n");
       },
       "rpi-soc-serial", "10000000abcdef12", "TLX-CF98BD-CBEF4C", {}},
      {"Raspberry Pi known from /proc/cpuinfo's model line", "armv7l",
       [](const HostTree& t) {
         t.put(CPUINFO, "Model\t\t: Raspberry Pi 3 Model B Plus Rev 1.3\nSerial\t\t: 00000000c0ffee42\n");
       },
       "rpi-soc-serial", "00000000c0ffee42", "TLX-F60DE6-C48F86", {}},
      {"Raspberry Pi without a plausible serial", "armv7l",
       [](const HostTree& t) {
         // The last line has no colon at all, so the parser must get past a key without a value.
         t.put(CPUINFO, "Model\t: Raspberry Pi 3\nSerial\t: 0000000000000000\nSerial\n");
         t.nic("eth0", "00:1a:2b:3c:4d:5e");
       },
       "nic-mac", "001a2b3c4d5e", NIC_ID, {}},
      {"Raspberry Pi booting from a card: the CID wins over the SoC serial", "aarch64",
       [](const HostTree& t) {
         t.put(DT_MODEL, "Raspberry Pi 4 Model B");
         t.put(CPUINFO, "Serial\t\t: 10000000abcdef12\n");
         sd_card(t, CID);
       },
       "boot-medium-serial", "1b534d454230305110a5b4c3d2e10140", CID_ID, {}},
      {"an H3 lists a serial but is no Raspberry Pi", "armv7l",
       [](const HostTree& t) {
         t.put(DT_MODEL, "Xunlong Orange Pi One");
         // The serial looks plausible, but it is used for a Raspberry Pi alone. The card's address
         // starts with 02, which is locally administered, so no source remains.
         t.put(CPUINFO, "Hardware\t: Allwinner sun8i Family\nSerial\t\t: 02c00081f5a8c3a4\n");
         t.nic("eth0", "02:81:f5:a8:c3:a4");
       },
       "random", "", "", {}},
      {"locally administered eth0 and virtual br0 skipped, burned-in eth1 taken, upper-case",
       "armv7l",
       [](const HostTree& t) {
         t.nic("lo", "00:00:00:00:00:00");
         // The false marks the card as virtual. By name br0 comes before eth1 and its address
         // would qualify, so it would win if it were not skipped.
         t.nic("br0", "00:00:00:00:00:01", false);
         t.nic("eth0", "02:42:ac:11:00:02");
         t.nic("eth1", " 00:1A:2B:3C:4D:5E ");
       },
       "nic-mac", "001a2b3c4d5e", NIC_ID, {}},
      {"the lowest name wins whatever the address; a8 qualifies", "armv7l",
       [](const HostTree& t) {
         // By name the order is end0, eth0, wlan0, the reverse of the order in which they are
         // added. The first octet a8 is 10101000 in binary; the bit of value 2, which marks a
         // locally administered address, is clear.
         t.nic("wlan0", "00:00:00:00:00:01");
         t.nic("eth0", "00:00:00:00:00:02");
         t.nic("end0", "a8:a1:59:00:00:09");
       },
       "nic-mac", "a8a159000009", "TLX-1E1B34-8F4C06", {}},
      {"first octets aa and 02, all zeros and malformed addresses do not qualify", "armv7l",
       [](const HostTree& t) {
         // The octet aa is 10101010 in binary, with the bit of value 2 set, so it is as local as
         // 02. The address of eth3 has five octets instead of six.
         t.nic("eth0", "aa:00:00:00:00:01");
         t.nic("eth1", "02:00:00:00:00:01");
         t.nic("eth2", "00:00:00:00:00:00");
         t.nic("eth3", "00:1a:2b:3c:4d");
       },
       "random", "", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostTree tree(row.machine);
    row.build(tree);
    const auto src = tree.source();
    // The capture starts right before resolve_identity and is compared before the later calls,
    // which walk the chain again and could add their own lines.
    LogCapture logs;
    const auto identity = tlx::resolve_identity(src);
    EXPECT_EQ(logs.lines(), row.warnings);
    for (const auto& level : logs.levels()) EXPECT_EQ(level, "WARNING");
    EXPECT_EQ(tlx::identity_source(src), row.source);
    if (std::string(row.source) == "random") {
      EXPECT_FALSE(identity.has_value());
      try {
        tlx::compute(src);
        // Reached when compute returns instead of throwing; without it the missing exception would
        // go unnoticed.
        ADD_FAILURE() << "computed without a source";
      } catch (const tlx::NoHardwareIdentity& e) {
        EXPECT_STREQ(e.what(), "cannot compute TLX-ID: no usable hardware identity source");
      }
    } else {
      ASSERT_TRUE(identity.has_value());
      EXPECT_EQ(identity->source, row.source);
      EXPECT_EQ(identity->value, row.value);
      EXPECT_EQ(tlx::compute(src), row.id);
      EXPECT_EQ(tlx::compute(src), row.id);  // stable call after call
    }
  }
}

// A virtual disk has no serial: every sale and page walks the chain, and the disk is named
// once, at debug, never as a failure; so is one whose device entry is no directory.
TEST(TlxIdChain, ADiskWithoutASerialIsNamedOnceAtDebug) {
  const struct Case {
    const char* name;
    const char* disk;
    std::function<void(const HostTree&)> build;
  } cases[] = {
      {"no serial file", "vda", [](const HostTree&) {}},
      {"a device entry that is no directory", "vdb",
       [](const HostTree& t) { t.put("/sys/block/vdb/device", "virtio\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostTree tree("x86_64");
    tree.root_on(std::string("/dev/") + c.disk);
    tree.whole_disk(c.disk);
    tree.nic("eth0", "00:1a:2b:3c:4d:5e");
    // The case's own change comes after the common set-up. In the second case device is a plain
    // file, so the path to the serial leads through something that is no directory.
    c.build(tree);
    LogCapture logs;
    {
      // Back to the level the other tests run at, however the walks end.
      const std::shared_ptr<void> at_debug(
          nullptr, [level = spdlog::get_level()](void*) { spdlog::set_level(level); });
      // A shared_ptr built with a deleter calls it even for a null pointer, so the guard above
      // restores the level at the end of the block. It took the old level before this line changes
      // it.
      spdlog::set_level(spdlog::level::debug);
      // The disk yields nothing and every walk goes on to the network card, so the missing serial
      // does not change the result.
      for (int walk = 0; walk < 3; ++walk) EXPECT_EQ(tlx::compute(tree.source()), NIC_ID);
    }
    const std::string serial = "/sys/block/" + std::string(c.disk) + "/device/serial";
    // Three walks leave one line. Its text is the same in both cases, although in the second it is
    // the parent that is no directory.
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"no disk serial for " + std::string(c.disk) + ": " +
                                       tree.at(serial).string() + " does not exist"});
    EXPECT_EQ(logs.levels(), std::vector<std::string>{"DEBUG"});
  }
}

TEST(TlxIdChain, FormatAndShape) {
  EXPECT_EQ(tlx::format_tlx_id("9f8e7d6c5b4a"), "TLX-9F8E7D-6C5B4A");
  // Two groups of six digits are taken from the front and the rest is dropped: the trailing 77 has
  // no effect.
  EXPECT_EQ(tlx::format_tlx_id("9f8e7d6c5b4a77"), "TLX-9F8E7D-6C5B4A");
  for (const char* good : {"TLX-9F8E7D-6C5B4A", "tlx-9f8e7d-6c5b4a"}) {
    EXPECT_TRUE(tlx::is_well_formed(good)) << good;
  }
  // The misses in turn: a hyphen one place early, a G that is no hex digit, a trailing newline, a
  // wrong prefix, an underscore, and nothing at all. The newline matters because trimming is the
  // reader's job, not this check's.
  for (const char* bad : {"TLX-9F8E7-D6C5B4A", "TLX-9F8E7D-6C5B4G", "TLX-9F8E7D-6C5B4A\n",
                          "TLY-9F8E7D-6C5B4A", "TLX-9F8E7D_6C5B4A", ""}) {
    EXPECT_FALSE(tlx::is_well_formed(bad)) << bad;
  }
}

TEST_F(TlxId, ReadTrimsAndRejects) {
  EXPECT_EQ(tlx::read(), std::nullopt);  // absent: silent
  // An empty warning means that the read must be silent. Outer blanks and line ends are trimmed
  // and the case is kept as stored, but a second line makes the whole content malformed, and the
  // warning shows its newline escaped.
  struct Case {
    std::string content;
    std::optional<std::string> read;
    std::string warning;
  } cases[] = {
      {"TLX-2BDD7B-168D97\n", "TLX-2BDD7B-168D97", ""},
      {"  tlx-2bdd7b-168d97\r\n", "tlx-2bdd7b-168d97", ""},
      {"TLX-2BDD7-B168D97\n", std::nullopt,
       "tlx_id file present but malformed: 'TLX-2BDD7-B168D97'"},
      {"TLX-2BDD7B-168D97\nX", std::nullopt,
       "tlx_id file present but malformed: 'TLX-2BDD7B-168D97\\nX'"},
      {"TLX-2BDD7B-168D9\xff", std::nullopt, "tlx_id read failed: invalid UTF-8 in /etc/taluvex/tlx_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(FILE_PATH, c.content);
    LogCapture logs;
    EXPECT_EQ(tlx::read(), c.read);
    EXPECT_EQ(logs.lines(), c.warning.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.warning});
  }
  fs::remove(FILE_PATH);
  // A directory can be opened but not read. The error is logged and the caller gets no value
  // instead of an exception.
  fs::create_directory(FILE_PATH);
  LogCapture logs;
  EXPECT_EQ(tlx::read(), std::nullopt);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"tlx_id read failed: Is a directory"});
}

TEST_F(TlxId, HardwareValueIsMirroredIntoTheFile) {
  const HostTree box = nic_box();
  // absent, other case, stale, malformed: each rewritten with one line naming the source
  for (const char* stored : {"", "tlx-2bdd7b-168d97\n", "TLX-000000-000000\n", "garbage\n"}) {
    SCOPED_TRACE(stored);
    clear_file();
    // The empty string stands for the absent file, so nothing is written in that round.
    if (*stored) write_file(FILE_PATH, stored);
    LogCapture logs;
    EXPECT_EQ(tlx::read_or_generate(box.source()), NIC_ID);
    EXPECT_EQ(read_file(FILE_PATH), std::string(NIC_ID) + "\n");
    EXPECT_EQ(logs.count("TLX-ID TLX-2BDD7B-168D97 (source=nic-mac) written to /etc/taluvex/tlx_id"),
              1u);
  }
  // in line already: neither written nor logged
  struct stat before {};
  // Storing by replacement would put a new inode at the path, so equal numbers before and after
  // the call show that the file was left alone.
  stat(FILE_PATH.c_str(), &before);
  LogCapture logs;
  EXPECT_EQ(tlx::read_or_generate(box.source()), NIC_ID);
  struct stat after {};
  stat(FILE_PATH.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TlxId, FileCreatedWithItsDirectoryWhateverTheUmask) {
  fs::remove_all(FILE_PATH.parent_path());
  // Under this mask a file asked for with 0644 would come out as 0600 and a directory asked for
  // with 0755 as 0700. The expected modes therefore need to be set regardless of the mask.
  const mode_t saved = umask(077);
  EXPECT_EQ(tlx::read_or_generate(nic_box().source()), NIC_ID);
  // The mask belongs to the whole process, so it is put back before the checks and the tests that
  // follow.
  umask(saved);
  EXPECT_EQ(mode_of(FILE_PATH), 0644u);
  EXPECT_EQ(mode_of(FILE_PATH.parent_path()), 0755u);
  // The identifier must be the directory's single entry; a temporary file from the write would
  // show up here.
  for (const auto& entry : fs::directory_iterator(FILE_PATH.parent_path())) {
    EXPECT_EQ(entry.path(), FILE_PATH) << "left behind";
  }
}

TEST_F(TlxId, MalformedValueTouchesNothing) {
  // With the directory gone, a write that created it before checking the value would leave a
  // trace, which the last line looks for.
  fs::remove_all(FILE_PATH.parent_path());
  try {
    tlx::write_atomic("TLX-2BDD7-168D97");
    ADD_FAILURE() << "stored a malformed value";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "refusing to persist malformed TLX-ID: 'TLX-2BDD7-168D97'");
  }
  EXPECT_FALSE(fs::exists(FILE_PATH.parent_path()));
}

TEST_F(TlxId, RandomFallbackIsStoredOnceAndKept) {
  const HostTree bare = no_source();
  LogCapture logs;
  const std::string first = tlx::read_or_generate(bare.source());
  EXPECT_TRUE(tlx::is_well_formed(first));
  // A generated value is in upper case, like the ones computed from hardware.
  EXPECT_EQ(first, taluvex::text::upper(first));
  EXPECT_EQ(read_file(FILE_PATH), first + "\n");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"no hardware identity source \u2014 generated "
                                                   "random fallback TLX-ID " +
                                                   first + " and persisted"});
  logs.clear();
  // The second call takes the stored value, so the box keeps its identity, and it neither
  // generates nor logs anything.
  EXPECT_EQ(tlx::read_or_generate(bare.source()), first);
  EXPECT_TRUE(logs.lines().empty());

  // A stored value in another case is returned as stored.
  write_file(FILE_PATH, "  tlx-abcdef-012345\n");
  EXPECT_EQ(tlx::read_or_generate(bare.source()), "tlx-abcdef-012345");

  // A malformed file is replaced by a new random value.
  write_file(FILE_PATH, "TLX-nope\n");
  // Cleared so that the counts below cover this replacement alone and not the first generation.
  logs.clear();
  const std::string second = tlx::read_or_generate(bare.source());
  EXPECT_NE(second, first);
  EXPECT_EQ(read_file(FILE_PATH), second + "\n");
  EXPECT_EQ(logs.count("tlx_id file present but malformed: 'TLX-nope'"), 1u);
  EXPECT_EQ(logs.count("generated random fallback"), 1u);

  // Hardware appears: the random value gives way.
  EXPECT_EQ(tlx::read_or_generate(nic_box().source()), NIC_ID);
  EXPECT_EQ(read_file(FILE_PATH), std::string(NIC_ID) + "\n");
}

namespace {

// Runs fn on a thread stripped of the capabilities that let root read any file, so that a
// file of mode 0000 fails to read as a file the box cannot read (a bad block, a wrong owner)
// does, while /etc/taluvex stays writable. Capabilities belong to the thread.
void without_read_override(const std::function<void()>& fn) {
  std::thread([&] {
    // A pid of 0 in the header means the calling thread, so the rest of the test process keeps its
    // rights.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits the capability sets into two 32-bit words, which is why an array is passed.
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      // The word is the number divided by 32 and the bit is the remainder. CAP_DAC_OVERRIDE is 1
      // and CAP_DAC_READ_SEARCH is 2, so both lie in word 0, with masks 2 and 4. Both have to go,
      // as either one lets a file be read against its mode.
      caps[cap / 32].effective &= ~(1u << (cap % 32));
    }
    // A failed ASSERT returns from the thread's function, so fn does not run with the rights still
    // in place, where its result would mean nothing.
    ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);
    fn();
  }).join();
}

}  // namespace

TEST_F(TlxId, AnUnreadableFileKeepsItsIdentifier) {
  write_file(FILE_PATH, "TLX-ABCDEF-012345\n");
  fs::permissions(FILE_PATH, fs::perms::none);
  struct stat before {};
  ASSERT_EQ(stat(FILE_PATH.c_str(), &before), 0);
  LogCapture logs;
  without_read_override([] {
    // The box has no hardware source, so the file is the one place its identifier exists.
    // Generating a new one would lose it; the call throws instead. Plain read reports the same
    // trouble as no value.
    EXPECT_THROW(tlx::read_or_generate(no_source().source()), std::system_error);
    EXPECT_EQ(tlx::read(), std::nullopt);
  });
  struct stat after {};
  ASSERT_EQ(stat(FILE_PATH.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the identifier file was replaced";
  // The main thread still has its capabilities and reads the file despite mode 0000. The last call
  // of this test relies on the same.
  EXPECT_EQ(read_file(FILE_PATH), "TLX-ABCDEF-012345\n");
  // This line comes from read_or_generate and the next from read, so the two paths can be told
  // apart in the log.
  EXPECT_EQ(logs.count("tlx_id file unreadable, identifier kept: "), 1u);
  EXPECT_EQ(logs.count("tlx_id read failed: "), 1u);
  EXPECT_EQ(logs.count("generated random fallback"), 0u);

  // Readable again: the same identifier.
  EXPECT_EQ(tlx::read_or_generate(no_source().source()), "TLX-ABCDEF-012345");
}

TEST_F(TlxId, ReadOnlyEtc) {
  {
    const ReadOnlyEtc ro;
    LogCapture logs;
    // A hardware identifier can be computed again at any time, so failing to mirror it is logged
    // and the value still returned.
    EXPECT_EQ(tlx::read_or_generate(nic_box().source()), NIC_ID);
    EXPECT_EQ(logs.count("could not sync tlx_id file: "), 1u);
    // A random identifier that cannot be stored would be a different one at the next call, so it
    // is not handed out.
    EXPECT_THROW(tlx::read_or_generate(no_source().source()), std::exception);
    EXPECT_FALSE(fs::exists(FILE_PATH));
  }
  // Written between the two guards, while /etc is writable. The second guard then shows that a
  // stored identifier needs no write.
  write_file(FILE_PATH, "TLX-ABCDEF-012345\n");
  const ReadOnlyEtc ro;
  EXPECT_EQ(tlx::read_or_generate(no_source().source()), "TLX-ABCDEF-012345");
}

TEST_F(TlxId, TwoProcessesWithoutHardwareStoreOneIdentifier) {
  const HostTree bare = no_source();
  // The first pipe holds the children back until both exist; the second brings their results to
  // the parent.
  int start[2];
  int results[2];
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe(results), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(start[1]);
      char c;
      (void)::read(start[0], &c, 1);  // returns when the parent closes its end
      LogCapture logs;
      const std::string id = tlx::read_or_generate(bare.source());
      // A line is 20 bytes: 17 for the identifier, a blank, one digit and the newline. POSIX keeps
      // pipe writes this small in one piece, so the children's lines cannot mix.
      const std::string line = id + " " + std::to_string(logs.count("generated random fallback")) + "\n";
      (void)::write(results[1], line.data(), line.size());
      _exit(0);
    }
  }
  close(start[0]);
  close(start[1]);
  // The parent's own write end must go before it reads: the loop below stops at end of file, which
  // comes when no process holds that end any more.
  close(results[1]);
  std::string out;
  char buf[128];
  for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(results[0]);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = taluvex::text::split(out, '\n');
  // Both lines end in a newline, so the split gives two results and an empty rest.
  ASSERT_EQ(lines.size(), 3u) << out;
  const auto a = taluvex::text::split(lines[0], ' ');
  const auto b = taluvex::text::split(lines[1], ' ');
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(read_file(FILE_PATH), a[0] + "\n");
  // The counts must be 1 and 0 in either order: one child generated the identifier and the other
  // took it over. A sum of 2 would mean that both had made one.
  EXPECT_EQ(std::stoi(a[1]) + std::stoi(b[1]), 1);
}
