// NetworkManager for the tests of the netconf modules and the programs that use them, behind
// the recording fake nmcli of tests/support/fakebin: profiles are files, so existence checks,
// creations and deletions behave as they would, and rules answer, refuse or act on chosen
// argument lists.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace taluvex::testing {

// The folder of the fake host commands, first on PATH in the sandbox.
inline std::filesystem::path fakebin() {
  return std::filesystem::path(std::getenv("TALUVEX_SUPPORT_DIR")) / "fakebin";
}

class FakeNetworkManager {
 public:
  explicit FakeNetworkManager(FakeCommands& fake) : fake_(fake) {
    std::filesystem::create_directories(state() / "profiles");
    write_file(state() / "rules", "");
    fake_.script("nmcli", R"sh(state=$TALUVEX_FAKE_DIR/nm
while IFS=$'\t' read -r mode pattern text; do
  [[ "$*" == $pattern ]] || continue
  case $mode in
    fail) printf '%b\n' "$text" >&2; exit 4;;
    stopped) printf '%b\n' "$text" >&2; exit 8;;
    error) printf '%b\n' "$text" >&2; exit 1;;
    say) printf '%b' "$text"; exit 0;;
    warn) printf '%b' "$text" >&2; exit 0;;
    run) eval "$(printf '%b' "$text")";;
  esac
done < "$state/rules"
case "$1 $2" in
  "connection show")
    [ -e "$state/profiles/$3" ] || { echo "Error: $3 - no such connection profile." >&2; exit 10; };;
  "connection add")
    while [ $# -gt 1 ]; do [ "$1" = con-name ] && touch "$state/profiles/$2"; shift; done;;
  "connection delete")
    rm -f "$state/profiles/$3";;
  "connection load")
    touch "$state/profiles/$(basename "$3" .nmconnection)";;
esac
exit 0
)sh");
  }

  void add_profile(const std::string& name) { write_file(state() / "profiles" / name, ""); }
  bool has_profile(const std::string& name) const {
    return std::filesystem::exists(state() / "profiles" / name);
  }

  // For an argument list matching the glob pattern (the arguments joined by blanks): "fail"
  // prints the text on stderr and exits 4, "stopped" too but exits 8 as nmcli does when
  // NetworkManager is not running, "error" exits 1 (nmcli's unspecified error), "say" prints
  // it on stdout, "warn" on stderr, both exiting 0; the first of these that matches wins. "run" runs the text as bash (to make an
  // interface, say) and goes on to the next rule.
  void rule(const std::string& mode, const std::string& pattern, const std::string& text) {
    std::string escaped;  // one line of the rules file, undone by printf %b
    for (const char c : text) {
      if (c == '\\') {
        escaped += "\\\\";
      } else if (c == '\n') {
        escaped += "\\n";
      } else {
        escaped += c;
      }
    }
    write_file(state() / "rules",
               read_file(state() / "rules") + mode + "\t" + pattern + "\t" + escaped + "\n");
  }

  // The argument lists nmcli was given, oldest first, without the program name.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (std::vector<std::string> call : fake_.calls("nmcli")) {
      call.erase(call.begin());
      out.push_back(std::move(call));
    }
    return out;
  }
  void forget_calls() { std::filesystem::remove(fake_.dir() / "calls.log"); }

  // No profile, no rule, no call.
  void reset() {
    std::filesystem::remove_all(state() / "profiles");
    std::filesystem::create_directories(state() / "profiles");
    write_file(state() / "rules", "");
    forget_calls();
  }

 private:
  std::filesystem::path state() const { return fake_.dir() / "nm"; }
  FakeCommands& fake_;
};

}  // namespace taluvex::testing
