#!/usr/bin/env bash
# The Debian package and the install rules, checked as an operator meets
# them: CPack builds the .deb from the build folder; dpkg-deb reads its
# control data and contents; lintian (where installed) finds nothing to warn
# about; the maintainer scripts do what they say at install, upgrade and
# removal (run against stand-in systemctl tools); the package is unpacked
# into a scratch root, where the program prints its version and
# systemd-analyze verifies the units and rates their sandboxing.
# A plain `cmake --install` into another scratch folder gives the same files.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# The package.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack did not build the package"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb cannot read $deb"

[ "$(dpkg-deb -f "$deb" Package)" = voltarine ] || fail "package name"
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "voltarine $version depends on: $depends"
# The libraries the program links, as dpkg-shlibdeps names their packages,
# and adduser for the postinst where systemd-sysusers is absent.
names=$(sed 's/ ([^)]*)//g; s/, */\n/g' <<<"$depends")
for lib in libpq5 libleveldb1d libboost-url1.81.0 libcurl4 libexpat1 libfmt9 libssl3 libqpid-proton-cpp12 libc6 libstdc++6 adduser; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
# The description leads with IRIS; BMRS is the legacy feed.
description=$(dpkg-deb -f "$deb" Description)
head -1 <<<"$description" | grep -q "IRIS" || fail "the summary does not lead with IRIS: $description"
[ "$(wc -l <<<"$description")" -gt 3 ] || fail "no extended description: $description"
grep -q "legacy BMRS" <<<"$description" || fail "the description does not name BMRS as the legacy feed"

control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm postrm conffiles; do
  grep -qx "./$script" <<<"$control" || fail "no $script"
done
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
[ "$conffiles" = $'/etc/voltarine/voltarine.env\n/etc/voltarine/voltarine-bmrs.env' ] ||
  fail "conffiles: $conffiles"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/voltarine ./usr/lib/systemd/system/voltarine.service ./usr/lib/systemd/system/voltarine-bmrs.service \
    ./etc/voltarine/voltarine.env ./etc/voltarine/voltarine-bmrs.env ./usr/lib/sysusers.d/voltarine.conf \
    ./usr/share/doc/voltarine/README.md ./usr/share/doc/voltarine/copyright ./usr/share/doc/voltarine/changelog.Debian.gz \
    ./usr/share/man/man1/voltarine.1.gz ./usr/share/voltarine/voltarine.rules.yml ./usr/share/voltarine/grafana/voltarine.json; do
  grep -qx "$f" <<<"$contents" || fail "$f is not in the package"
done
! grep -q voltarine_loopback <<<"$contents" || fail "the loopback test build is in the package"
! grep -q voltarine-iris.service <<<"$contents" || fail "the old IRIS unit name is in the package"

# Debian's own checker: no error and no warning.
if command -v lintian >/dev/null; then
  if ! lintian --no-cfg --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    fail "lintian found errors or warnings"
  fi
  echo "lintian: clean"
else
  echo "lintian is not installed (scripts/setup installs it): not run"
fi

# Unpacked: the program runs and its version is the package's (less the
# packaging revision); the changelog's latest entry is this version; the
# default options have the metrics port.
root=$work/root
dpkg-deb -x "$deb" "$root"
printed=$("$root/usr/bin/voltarine" --version) || fail "--version did not exit 0"
upstream=${version%-*}
[ "$printed" = "Voltarine v${upstream//\~/-}" ] || fail "--version printed \"$printed\" for package version $version"
zcat "$root/usr/share/doc/voltarine/changelog.Debian.gz" | head -1 | grep -qF "voltarine ($version) " ||
  fail "the changelog's latest entry is not $version"
zcat "$root/usr/share/man/man1/voltarine.1.gz" | grep -q '^\.SS "voltarine iris"' || fail "the manual page lacks the iris command"
zcat "$root/usr/share/man/man1/voltarine.1.gz" | grep -q 'secret\\-file' || fail "the manual page lacks the iris options"
for env in voltarine.env voltarine-bmrs.env; do
  grep -q "^VOLTARINE_METRICS=--metricsport [0-9]" "$root/etc/voltarine/$env" || fail "$env has no --metricsport"
done

# The maintainer scripts, run with stand-ins for the systemd tools that log
# their calls, each in a mount namespace of its own with an empty /run:
# with systemd running (/run/systemd/system there) and without it.
scripts=$work/control
dpkg-deb -e "$deb" "$scripts"
stubs=$work/stubs
mkdir -p "$stubs"
for tool in systemctl deb-systemd-invoke systemd-sysusers; do
  printf '#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n' "$tool" >"$stubs/$tool"
  chmod +x "$stubs/$tool"
done
run_script() {  # with-systemd|without-systemd SCRIPT ARGS...: the calls it made
  local mode=$1; shift
  local log=$work/calls
  local run='mount -t tmpfs none /run && exec "$@"'
  [ "$mode" = with-systemd ] && run='mount -t tmpfs none /run && mkdir -p /run/systemd/system && exec "$@"'
  : >"$log"
  STUB_LOG=$log PATH="$stubs:$PATH" unshare --mount --propagation private sh -c "$run" sh "$scripts/$1" "${@:2}" \
    >/dev/null || fail "$mode $* exited non-zero"
  paste -sd';' "$log"
}
units="voltarine.service voltarine-bmrs.service"
# mode | script and arguments | the calls expected, in order
while IFS='|' read -r mode args expected; do
  # shellcheck disable=SC2086
  calls=$(run_script "$mode" $args)
  [ "$calls" = "$expected" ] || fail "$mode $args made the calls \"$calls\", expected \"$expected\""
done <<EOF2
with-systemd|postinst configure|systemd-sysusers voltarine.conf;systemctl --system daemon-reload
with-systemd|postinst configure 0.0.1~beta.4|systemd-sysusers voltarine.conf;systemctl --system daemon-reload;deb-systemd-invoke try-restart $units
with-systemd|prerm upgrade $version|
with-systemd|prerm remove|deb-systemd-invoke stop $units;deb-systemd-invoke disable $units
with-systemd|postrm remove|systemctl --system daemon-reload
with-systemd|postrm upgrade $version|
without-systemd|postinst configure 0.0.1~beta.4|systemd-sysusers voltarine.conf
without-systemd|prerm remove|deb-systemd-invoke disable $units
EOF2
echo "maintainer scripts: ok"

# The units: what they run, and systemd's own check (no output at all). The
# unpacked program is not at /usr/bin, so the check runs on a copy naming it
# where it is; the manual page the units name is looked up in the package.
mkdir -p "$work/units"
verify() {
  local out
  out=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$1" 2>&1) || fail "systemd-analyze verify refused $1: $out"
  [ -z "$out" ] || fail "systemd-analyze verify complained about $1: $out"
}
# The sandboxing rated by systemd (offline, where this systemd can): the
# overall exposure, out of 10, must stay at most 2.0.
security() {
  local out exposure
  if ! systemd-analyze security --help | grep -q -- "--offline"; then
    echo "systemd-analyze security has no --offline here: not rated"
    return
  fi
  out=$(systemd-analyze security --offline=yes "$1" 2>&1) || fail "systemd-analyze security failed on $1: $out"
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
  [ -n "$exposure" ] || fail "no exposure level for $1: $out"
  echo "$(basename "$1"): exposure $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "$(basename "$1") is exposed at $exposure (at most 2.0): $out"
}
common=("Restart=always" "RestartPreventExitStatus=78" "RestartSec=" "NoNewPrivileges=yes" "ProtectSystem=strict"
  "StateDirectory=voltarine" "Environment=HOME=/var/lib/voltarine" "User=voltarine" "LimitCORE=0"
  "SystemCallFilter=@system-service" "SystemCallArchitectures=native" "MemoryDenyWriteExecute=yes"
  "ProtectProc=invisible" "PrivateMounts=yes")
# unit | the command it runs | its options file | the unit it conflicts with
while IFS='|' read -r name command env conflicts; do
  unit=$root/usr/lib/systemd/system/$name
  for line in "${common[@]}" "ExecStart=/usr/bin/voltarine $command --non-interactive " \
      "EnvironmentFile=/etc/voltarine/$env" "Conflicts=$conflicts"; do
    grep -q "^$line" "$unit" || fail "$name lacks $line"
  done
  grep -q '^ExecStart=.*\$VOLTARINE_METRICS' "$unit" || fail "$name does not pass \$VOLTARINE_METRICS"
  grep -q '^ExecStart=.* --data-dir /var/lib/voltarine/Voltarine ' "$unit" ||
    fail "$name does not keep the subscriber queue where earlier releases kept it"
  sed "s|/usr/bin/voltarine|$root/usr/bin/voltarine|" "$unit" > "$work/units/$name"
  verify "$work/units/$name"
  security "$work/units/$name"
done <<EOF2
voltarine.service|iris|voltarine.env|voltarine-bmrs.service
voltarine-bmrs.service|run|voltarine-bmrs.env|voltarine.service
EOF2

# cmake --install: the program in bin/, the unit naming it there, the
# options under PREFIX/etc.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/voltarine" ] || fail "cmake --install put no program in bin/"
grep -q "^ExecStart=$work/prefix/bin/voltarine iris --non-interactive " "$work/prefix/lib/systemd/system/voltarine.service" ||
  fail "the installed unit does not run the installed program"
[ -f "$work/prefix/etc/voltarine/voltarine.env" ] || fail "cmake --install put no options in PREFIX/etc/voltarine"
MANPATH="$root/usr/share/man" systemd-analyze verify "$work/prefix/lib/systemd/system/voltarine.service" ||
  fail "systemd-analyze verify refused the installed unit"
echo "package and units: ok"
