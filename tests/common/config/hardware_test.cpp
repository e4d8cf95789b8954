/*
 * Checks how a machine name and a few firmware text files become a board model, a board key and
 * the settings that follow from them. Each test builds a small fake root directory, writes the
 * files a board would show under /sys or /proc, and hands the root and machine name to the
 * hardware functions as a Source. The answers therefore do not depend on the host running the
 * tests. The architecture is judged from the machine name, and the model text matters only when
 * that is not x86.
 */
#include "common/config/hardware.hpp"

#include <gtest/gtest.h>

#include "common/config/hardware_json.hpp"
#include "support.hpp"

namespace hw = taluvex::hardware;
using taluvex::testing::TempDir;
using taluvex::testing::write_file;

namespace {

struct Tree {
  TempDir dir;
  void put(const std::string& abs, const std::string& content) {
    // relative_path() strips the leading slash. Joining an absolute path with / would discard the
    // temporary root and write to the host's real /sys or /proc.
    const auto p = dir.path() / std::filesystem::path(abs).relative_path();
    std::filesystem::create_directories(p.parent_path());
    write_file(p, content);
  }
  // The Source points into this Tree's directory, so keep the Tree alive while the Source is in
  // use.
  hw::Source source(const char* machine) const { return hw::Source{dir.path(), machine}; }
};

const char* DT = "/sys/firmware/devicetree/base/model";
const char* PROC_DT = "/proc/device-tree/model";
const char* PRODUCT = "/sys/class/dmi/id/product_name";
const char* VENDOR = "/sys/class/dmi/id/sys_vendor";

}  // namespace

TEST(Hardware, BoardsOfTheTable) {
  // The rows pin how loosely models match: case is ignored and "Zero 3" equals "Zero3", yet "5
  // PLUS" must not fall to the plain 5 entry. "Compute Module 4" is not a Raspberry Pi 4 and stays
  // unknown. The first model has 21 characters and a NUL, and needs the explicit length 22 because
  // a C string would end before the NUL.
  struct Case {
    const char* machine;
    std::string model;  // device-tree model text
    const char* key;
    const char* role;
    bool validated;
    const char* id_src;
  } cases[] = {
      {"armv7l", std::string("Xunlong Orange Pi One\0", 22), "orangepi-one", "vendo", true,
       "boot-medium-serial"},
      {"aarch64", "Xunlong ORANGE PI 5 PLUS", "orangepi-5plus", "server", false,
       "boot-medium-serial"},
      {"aarch64", "Orange Pi 5", "orangepi-5", "server", false, "boot-medium-serial"},
      {"aarch64", "OrangePi Zero3", "orangepi-zero3", "vendo", false, "boot-medium-serial"},
      {"aarch64", "Orange Pi Zero 3", "orangepi-zero3", "vendo", false, "boot-medium-serial"},
      {"aarch64", "Raspberry Pi 4 Model B Rev 1.4", "rpi4", "vendo", false, "boot-medium-serial"},
      {"aarch64", "Raspberry Pi 5 Model B Rev 1.0", "rpi5", "server", false, "boot-medium-serial"},
      {"armv7l", "Xunlong Orange Pi PC", "orangepi-pc", "vendo", false, "boot-medium-serial"},
      {"aarch64", "OrangePi 3B", "orangepi-3b", "vendo", false, "boot-medium-serial"},
      {"armv7l", "Raspberry Pi 3 Model B Plus Rev 1.3", "rpi3", "vendo", false,
       "boot-medium-serial"},
      {"aarch64", "Raspberry Pi Compute Module 4 Rev 1.0", "unknown", "vendo", false, ""},
      {"riscv64", "Some Board", "unknown", "vendo", false, ""},
  };
  for (const auto& c : cases) {
    Tree t;
    t.put(DT, c.model);
    const auto src = t.source(c.machine);
    EXPECT_EQ(hw::board_key(src), c.key) << c.model;
    EXPECT_EQ(hw::default_role(src), c.role) << c.model;
    EXPECT_EQ(hw::gpio_is_validated(src), c.validated) << c.model;
    EXPECT_EQ(hw::expected_identity_source(src), c.id_src) << c.model;
    // Boards share these default pins, unknown ones included; gpio_is_validated tells whether they
    // were confirmed for the board.
    EXPECT_EQ(hw::gpio_defaults(src), (hw::PinMap{12, 11}));
    EXPECT_TRUE(hw::supports_vendo(src));
  }
  Tree nul;
  // The trailing NUL must be cut, or the result would have 22 characters and differ from the
  // literal.
  nul.put(DT, std::string("Xunlong Orange Pi One\0", 22));
  EXPECT_EQ(hw::board_model(nul.source("armv7l")), "Xunlong Orange Pi One");
}

TEST(Hardware, ModelSources) {
  {
    Tree t;  // device-tree model of only NULs and blanks: the /proc copy is used
    t.put(DT, std::string(" \0\n", 3));
    t.put(PROC_DT, "Orange Pi PC");
    EXPECT_EQ(hw::board_model(t.source("armv7l")), "Orange Pi PC");
  }
  {
    Tree t;
    t.put(PRODUCT, "Standard PC (Q35)\n");
    t.put(VENDOR, "QEMU\n");
    // Both newlines are trimmed before joining; otherwise one would sit between vendor and
    // product.
    EXPECT_EQ(hw::board_model(t.source("aarch64")), "QEMU Standard PC (Q35)");
  }
  {
    Tree t;  // no vendor: the product alone, without a leading blank
    t.put(PRODUCT, "Box\n");
    EXPECT_EQ(hw::board_model(t.source("aarch64")), "Box");
  }
  {
    Tree t;  // no product: nothing, even with a vendor
    t.put(VENDOR, "Vendor\n");
    EXPECT_EQ(hw::board_model(t.source("aarch64")), "");
  }
  {
    Tree t;  // nothing readable at all
    const auto src = t.source("armv6l");
    // Missing files give an empty model rather than an exception, and the role falls back to
    // vendo.
    EXPECT_EQ(hw::board_model(src), "");
    EXPECT_EQ(hw::board_key(src), "unknown");
    EXPECT_EQ(hw::arch(src), "armhf");
    EXPECT_EQ(hw::default_role(src), "vendo");
  }
}

TEST(Hardware, X86IsAServerWhateverTheModel) {
  for (const char* machine : {"x86_64", "amd64"}) {
    Tree t;
    // On an ARM machine this model would give a validated vendo board, so the answers below show
    // that the architecture is decided first.
    t.put(DT, "Orange Pi One");
    const auto src = t.source(machine);
    EXPECT_EQ(hw::arch(src), "x86_64");
    EXPECT_EQ(hw::board_key(src), "x86_64");
    EXPECT_EQ(hw::default_role(src), "server");
    EXPECT_FALSE(hw::supports_vendo(src));
    EXPECT_FALSE(hw::gpio_is_validated(src));
    EXPECT_EQ(hw::expected_identity_source(src), "smbios-uuid");
  }
  Tree none;  // x86 without DMI
  EXPECT_EQ(hw::board_key(none.source("x86_64")), "x86_64");
}

TEST(Hardware, ArchitectureWords) {
  struct Case {
    const char* machine;
    const char* arch;
  } cases[] = {{"x86_64", "x86_64"}, {"AMD64", "x86_64"}, {"aarch64", "arm64"},
               {"arm64", "arm64"},   {"armv7l", "armhf"}, {"riscv64", "unknown"}};
  // The root does not exist: arch needs only the machine word, in either case, as "AMD64" shows.
  for (const auto& c : cases) EXPECT_EQ(hw::arch(hw::Source{"/nonexistent", c.machine}), c.arch);
}

TEST(Hardware, SummaryKeysInOrder) {
  Tree t;
  t.put(DT, "Orange Pi One");
  // ordered_json keeps insertion order, while plain nlohmann::json would sort the keys and hide a
  // change in their order.
  const nlohmann::ordered_json s = hw::summary(t.source("armv7l"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "board_model", "board_key", "default_role",
                                            "supports_vendo", "gpio_defaults", "gpio_validated",
                                            "expected_identity_source"}));
  EXPECT_EQ(s["gpio_defaults"]["pulse_line"], 12);
}
