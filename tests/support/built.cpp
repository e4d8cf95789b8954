/*
 * Looks up build paths by name in a list of name=path lines, found by climbing from the running
 * program's folder towards the root. The list is read once, at the first lookup, and kept, so the
 * returned references stay valid.
 */
#include "built.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace taluvex::testing {

namespace {

// The list lies at the build tree's root; tests and benchmarks run from folders below it.
std::map<std::string, std::string, std::less<>> read_list() {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) throw std::runtime_error("cannot read /proc/self/exe: " + ec.message());
  for (; !dir.empty(); dir = dir.parent_path()) {
    std::ifstream in(dir / "built_paths");
    if (!in) {
      // The root's parent is the root itself, so without this the climb would never end.
      if (dir == dir.root_path()) break;
      continue;
    }
    std::map<std::string, std::string, std::less<>> paths;
    for (std::string line; std::getline(in, line);) {
      // Splits at the first '=', so a path may contain more of them; for a repeated name the first
      // line wins.
      const auto eq = line.find('=');
      if (eq != std::string::npos) paths.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return paths;
  }
  throw std::runtime_error("no built_paths above this program: run it from its build tree");
}

}  // namespace

const std::string& built(std::string_view name) {
  static const auto paths = read_list();
  const auto it = paths.find(name);
  if (it == paths.end()) throw std::runtime_error("built_paths names no " + std::string(name));
  return it->second;
}

}  // namespace taluvex::testing
