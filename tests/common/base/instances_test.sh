#!/usr/bin/env bash
# fmt's formatting engine comes from libfmt, and nlohmann's parser and serializer from
# taluvex_base (common/base/fmt.hpp and json.hpp): no other library of ours holds a copy of its
# own. A file that includes spdlog or nlohmann/json.hpp without those headers compiles the copy
# again, which costs seconds of every build under the sanitizers.
#   instances_test.sh BUILD_DIR
set -euo pipefail
build=$1
mapfile -t libs < <(find "$build/services" -name 'libtaluvex_*.so' | sort)
if [ ${#libs[@]} -eq 0 ]; then
  echo "no shared libraries of ours in $build: nothing to check"
  exit 77
fi
# What every parse() and dump() instantiates, whatever it reads from.
json_instances='nlohmann::[a-z0-9_]+::detail::(serializer|json_sax_dom_parser|json_sax_dom_callback_parser)<'
failed=0
for lib in "${libs[@]}"; do
  # Read whole before grep looks, so that grep leaving early cannot fail nm under pipefail.
  symbols=$(nm -DC --defined-only "$lib")
  if grep -q 'fmt::v[0-9]*::detail::vformat_to<char>' <<<"$symbols"; then
    echo "$lib holds its own fmt::detail::vformat_to<char>"
    failed=1
  fi
  [ "$(basename "$lib")" = libtaluvex_base.so ] && continue
  if grep -qE "$json_instances" <<<"$symbols"; then
    echo "$lib holds its own nlohmann::json parser or serializer"
    failed=1
  fi
done
exit "$failed"
