#!/usr/bin/env bash
# scripts/tidy over a small tree of its own: a library compiled as one group and a file compiled
# alone, with the project's .clang-tidy. A finding in a grouped file fails the run whether the
# group sees it or only the file checked on its own does, a record of passes hides no change,
# and a source no compile command names fails the run.
#   tidy_test.sh SOURCE_DIR
set -euo pipefail
src=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/scripts" "$root/services/lib" "$root/build/services/unity"
cp "$src/scripts/tidy" "$root/scripts/"
cp "$src/.clang-tidy" "$root/"
export TALUVEX_TIDY_CACHE=$root/record
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

lib=$root/services/lib
group=$root/build/services/unity/lib_0.cpp
printf '#include "lib/a.cpp"\n#include "lib/b.cpp"\n' >"$group"
entry() { # file object
  printf '{"directory": "%s", "file": "%s", "arguments": ["c++", "-std=c++20", "-I%s/services", "-o", "%s", "-c", "%s"]}' \
    "$root/build" "$1" "$root" "$2" "$1"
}
printf '[%s, %s]\n' "$(entry "$group" services/lib/CMakeFiles/lib.dir/unity/lib_0.cpp.o)" \
  "$(entry "$lib/alone.cpp" services/lib/CMakeFiles/lib.dir/alone.cpp.o)" \
  >"$root/build/compile_commands.json"

cat >"$lib/a.cpp" <<'CPP'
#include <string>
using std::string;
string greeting() { return "hello"; }
CPP
cat >"$lib/b.cpp" <<'CPP'
#include <cstddef>
#include <string>
#include <vector>
std::size_t total(const std::vector<std::string>& words) {
  std::size_t n = 0;
  for (const auto& word : words) n += word.size();
  return n;
}
CPP
cat >"$lib/alone.cpp" <<'CPP'
int answer() { return 42; }
CPP
clean_b=$(cat "$lib/b.cpp")

# run NAME EXPECTED_STATUS [TEXT_THE_FINDINGS_MUST_HOLD]
run() {
  local status=0
  "$root/scripts/tidy" "$root/build" 1 >"$root/out" 2>&1 || status=$?
  if [ "$status" != "$2" ]; then
    fail "$1: exit $status, expected $2"
    cat "$root/out" >&2
  elif [ -n "${3:-}" ] && ! grep -qF -- "$3" "$root/out"; then
    fail "$1: no '$3' in"
    cat "$root/out" >&2
  fi
}

run "the clean tree (a group's own #include lines are no finding)" 0
grep -q "3 files in 3 units, 3 checked" "$root/build/clang-tidy.log" ||
  fail "the clean tree: not the group, the file with a using-declaration and the file alone"

# The group sees this one.
sed -i 's/const auto& word/const std::string word/' "$lib/b.cpp"
run "a copying loop in a grouped file, after the tree passed" 1 "b.cpp:6:"
grep -qF "performance-for-range-copy" "$root/out" || fail "the copying loop: not the check named"

# Only the file checked on its own sees these: the group's main file is not theirs, or a
# neighbour defines what the file's declaration names.
printf '%s\n' "$clean_b" >"$lib/b.cpp"
sed -i '1a #include <vector>\nusing std::vector;' "$lib/a.cpp"
run "an unused using-declaration in a grouped file" 1 "misc-unused-using-decls"
sed -i '/using std::vector;/d' "$lib/a.cpp"
printf 'namespace store { struct Till; }\nnamespace shop { struct Till {}; }\n' >>"$lib/a.cpp"
printf 'namespace store { struct Till { int coins; }; }\n' >>"$lib/b.cpp"
run "a forward declaration that the group's neighbour defines" 1 "bugprone-forward-declaration-namespace"

printf '%s\n' "$clean_b" >"$lib/b.cpp"
sed -i '/Till/d' "$lib/a.cpp"
run "the tree mended" 0
echo 'int stray() { return 0; }' >"$lib/stray.cpp"
run "a source no compile command names" 1 "services/lib/stray.cpp"
exit $failed
