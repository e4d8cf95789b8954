#!/usr/bin/env bash
# The admin's layers, drawn from the #include lines under services/admin: the frame includes
# nothing of the page groups or of the program's assembly above them, and no page groups use
# each other round a circle.
#   layers.sh SERVICES_ADMIN_DIR
set -euo pipefail
admin=${1:?usage: layers.sh SERVICES_ADMIN_DIR}
fail=0

upward=$(grep -rnE '#include "admin/' "$admin/frame" | grep -vE '#include "admin/frame/' || true)
if [ -n "$upward" ]; then
  echo "the frame includes what sits above it:"
  echo "$upward"
  fail=1
fi

edges=""
for dir in "$admin"/*/; do
  group=$(basename "$dir")
  for used in $(grep -rhoE '#include "admin/[a-z_]+/' "$dir" | sed -E 's|#include "admin/||; s|/$||' |
                sort -u); do
    [ "$used" = "$group" ] || edges+="$group $used"$'\n'
  done
done
loops=$(printf '%s' "$edges" | tsort 2>&1 >/dev/null || true)
if [ -n "$loops" ]; then
  echo "page groups that use each other round a circle:"
  echo "$loops"
  fail=1
fi
exit "$fail"
