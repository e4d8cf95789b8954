#!/usr/bin/env bash
# `scripts/deps run` installs every program the services run and every program the README's
# commands call; and the README's Layout section names every folder of services/. The list is the script's own, as it chooses it for `run`. A program counts as
# installed when the Debian package that holds it on this machine (where the tests' packages
# are) is on that list or a dependency of one there, or is in every Debian system (Essential or
# of required priority).
#   deps_test.sh SOURCE_DIR
#
# The programs the services run are found where they name them: the argv given to the command
# runner (command::run, the detached and delayed forms, find_program, apt_command) and the
# programs' path constants; besides those, dnsmasq, which they start through its unit, and
# sleep, with which the delayed scripts wait. The README's commands are its indented lines
# outside the Layout section's tree (continuation lines, indented further, are not commands of
# their own): the word that starts each command, after $( | && || ; and do; and the commands
# its sentences name in code spans.
#
# Exempt, with the reason:
#   hostnamectl nmcli systemctl timedatectl  the box's platform tools: scripts/run has no
#       systemd or NetworkManager and puts its stand-ins (scripts/stand-ins/) in their place
#   systemd-run systemd-analyze  the box's systemd: the update installer's unit and the
#       README's look at how confined the units run, neither of which scripts/run has
#   pppoe-server pppd  the PPPoE subscriber service, shipped switched off and not started by
#       scripts/run (the package recommends ppp and pppoe)
#   npm  the browser tests' Node packages, which `scripts/deps test` installs: never on a box
#   our own programs and scripts (taluvex*, scripts/...), and the shell's builtins (kill)
set -euo pipefail
src=$1
EXEMPT=(hostnamectl nmcli systemctl timedatectl systemd-run systemd-analyze pppoe-server pppd npm)
STAND_INS=(hostnamectl nmcli systemctl timedatectl)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

for tool in "${STAND_INS[@]}"; do
  [ -x "$src/scripts/stand-ins/$tool" ] || fail "$tool is exempt as a stand-in of scripts/run, which has none"
done

# --- what `scripts/deps run` installs ---
# The script as far as it has chosen its packages, run here to name them: what follows
# (apt-get, stopping the distribution's dnsmasq and nginx) must never run on this machine.
chosen=$(grep -n '^missing=()' "$src/scripts/deps" | cut -d: -f1)
if [ -z "$chosen" ]; then
  fail "scripts/deps no longer starts its install at missing=(): this test cannot read its list"
  exit 1
fi
head -n "$((chosen - 1))" "$src/scripts/deps" >"$work/deps-choice"
# shellcheck disable=SC2016 # the line is for that script, which expands it
printf '%s\n' 'printf "%s\n" "${PACKAGES[@]}"' >>"$work/deps-choice"
listed=$(bash "$work/deps-choice" run)
[ -n "$listed" ] || fail "scripts/deps run chose no packages"

# Those and what they depend on, as dpkg knows the packages on this machine; and the packages
# in every Debian system.
declare -A depends_of in_every_debian installed
while read -r pkg essential priority depends; do
  depends_of[$pkg]=$depends
  [ "$essential" != yes ] && [ "$priority" != required ] || in_every_debian[$pkg]=1
done < <(dpkg-query -W -f='${Package}\t${Essential}\t${Priority}\t${Depends}, ${Pre-Depends}\n' |
  awk -F '\t' '{ gsub(/\([^)]*\)|:any| /, "", $4); gsub(/[,|]+/, " ", $4)
                 print $1, ($2 == "" ? "-" : $2), ($3 == "" ? "-" : $3), $4 }')
mapfile -t queue <<<"$listed"
while [ "${#queue[@]}" -gt 0 ]; do
  pkg=${queue[0]}
  queue=("${queue[@]:1}")
  [ -z "${installed[$pkg]:-}" ] || continue
  installed[$pkg]=1
  for dep in ${depends_of[$pkg]:-}; do
    [ -n "${installed[$dep]:-}" ] || queue+=("$dep")
  done
done

# --- the programs ---
service_programs() {
  find "$src/services" -name '*.cpp' -o -name '*.hpp' | sort | xargs cat | tr -s ' \n\t' ' ' |
    grep -oE '(command::run|run_logged|find_program|apt_command) ?\( ?\{? ?"[^"]+"|delayed_command\( ?[A-Za-z_0-9]+, ?\{ ?"[^"]+"|(argv|words|cmd) ?\{ ?"[^"]+"|commands = \{ ?\{ ?"[^"]+"|_BIN = "[^"]+"|SERVER_NAME = "[^"]+"' |
    sed -E 's/.*"([^"]+)"$/\1/; s|.*/||'
  echo dnsmasq
  echo sleep
}

readme_programs() {
  awk '/^## / { layout = ($0 ~ /^## Layout/) } !layout' "$src/README.md" |
    grep -E '^    [^ ]' | grep -vE '^ *#' |
    sed -E "s/[[:space:]]#.*$//; s/'[^']*'//g; s/\"[^\"]*\"//g; s/['\"].*$//" |
    sed -E 's/\$\(|&&|\|\||[;|]/\n/g' |
    awk '{ i = 1; while ($i ~ /^[A-Za-z_]+=/ && i <= NF) i++
           if ($i == "do" || $i == "then") i++
           if (i <= NF && $i !~ /^(for|done|fi|if|while)$/) print $i }'
}

# The README's commands in its sentences: a code span of two words or more outside the Layout
# section, whose first word is a program here or the name of a Debian package (a word that is
# neither, such as the coin socket's `slot on`, is no command).
readme_inline_programs() {
  awk '/^## / { layout = ($0 ~ /^## Layout/) } !layout' "$src/README.md" |
    grep -vE '^    ' | grep -oE '`[^`]+`' | tr -d '`' |
    awk 'NF >= 2 && $1 ~ /^[a-z][a-z0-9.+_-]*$/ { print $1 }' | sort -u |
    while read -r word; do
      if command -v "$word" >/dev/null || apt-cache show --no-all-versions "$word" >/dev/null 2>&1
      then echo "$word"; fi
    done
}

# The README's Layout section names every folder of services/: its map leaves none out.
layout=$(awk '/^## / { layout = ($0 ~ /^## Layout/) } layout' "$src/README.md")
[ -n "$layout" ] || fail "README.md has no Layout section"
for dir in "$src"/services/*/; do
  name=services/$(basename "$dir")/
  grep -qF "$name" <<<"$layout" || fail "README's Layout section does not name $name"
done

programs=$( (service_programs; readme_programs; readme_inline_programs) | sort -u)
for name in python3 sqlite3 ping nft tc ip dnsmasq systemctl; do
  grep -qx "$name" <<<"$programs" || fail "$name was not found among the programs: the search went wrong"
done

checked=()
for program in $programs; do
  case " ${EXEMPT[*]} " in *" $program "*) continue ;; esac
  case "$program" in taluvex* | scripts/*) continue ;; esac
  # A shell's own command (the README's `kill` of a run) needs no package.
  [ "$(type -t "$program")" != builtin ] || continue
  checked+=("$program")
done

# The paths a program of the system's directories may have in dpkg's lists, usr-merged or not,
# and the package holding each (one dpkg -S for them all: each reads every list).
declare -A paths_of owner_of
every_path=()
for program in "${checked[@]}"; do
  found=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$program") || {
    fail "$program: not installed on this machine, so scripts/deps installs it nowhere"
    continue
  }
  for path in "$found" "$(readlink "$found" || true)" "$(readlink -f "$found")"; do
    [[ "$path" == /* ]] || continue
    paths_of[$program]+=" $path ${path#/usr} /usr$path"
    every_path+=("$path" "${path#/usr}" "/usr$path")
  done
done
while IFS= read -r line; do
  pkg=${line%%: *}
  pkg=${pkg%%,*}
  owner_of[${line#*: }]=${pkg%%:*}
done < <(dpkg -S "${every_path[@]}" 2>/dev/null | grep -v '^diversion' || true)

for program in "${checked[@]}"; do
  pkg=""
  for path in ${paths_of[$program]:-}; do
    pkg=${owner_of[$path]:-}
    [ -z "$pkg" ] || break
  done
  if [ -z "$pkg" ] && [ -n "${paths_of[$program]:-}" ]; then
    fail "$program: not a program of a Debian package on this machine"
    continue
  fi
  [ -n "${installed[$pkg]:-}" ] || [ -n "${in_every_debian[$pkg]:-}" ] ||
    fail "$program ($pkg) is not installed by scripts/deps run"
done
exit "$failed"
