#!/usr/bin/env bash
# scripts/check-prereqs against lists of its own: each kind of prerequisite
# that does not resolve is named with its package and fails the check; one
# that resolves but comes from a package install-deps lacks fails it too; a
# list of things this machine has passes; a bad line is refused.
#
#   check_prereqs_test.sh SOURCE_DIR
set -uo pipefail
check=$1/scripts/check-prereqs
work=$(mktemp -d "${TMPDIR:-/tmp}/tarq-prereqs-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# name | list lines | exit code | a line the output must hold (empty: none)
cases=(
  "a program here by hand|program sh tarq-fake-package x|1|not listed: program sh (used by x): here by hand; add the Debian package tarq-fake-package to scripts/install-deps"
  "a listed program missing|program tarq-no-such-program ffmpeg tests|1|missing: program tarq-no-such-program (used by tests): its package ffmpeg is in scripts/install-deps; run it"
  "an unlisted program missing|program tarq-no-such-program tarq-fake-package tests|1|missing: program tarq-no-such-program (used by tests): add the Debian package tarq-fake-package to scripts/install-deps and run it"
  "a python module|python tarq_no_such_module python3 x|1|missing: python tarq_no_such_module"
  "a GI namespace|gi TarqNoSuch:1.0 gir1.2-gstreamer-1.0 x|1|missing: gi TarqNoSuch:1.0"
  "a GStreamer element|gst tarqnosuchelement gstreamer1.0-plugins-good x|1|missing: gst tarqnosuchelement"
  "an ffmpeg encoder|encoder tarq_no_codec ffmpeg x|1|missing: encoder tarq_no_codec"
  "an ffmpeg filter|filter tarq_no_filter ffmpeg x|1|missing: filter tarq_no_filter"
  "what this machine has|program ffmpeg ffmpeg x
encoder mjpeg ffmpeg x
filter testsrc2 ffmpeg x
python gi python3-gi x
gi Gst:1.0 gir1.2-gstreamer-1.0 x
gst videotestsrc gstreamer1.0-plugins-base x|0|all 6 prerequisites resolve"
  "an unknown kind|daemon x ffmpeg|2|unknown kind 'daemon'"
  "a line without a package|program ffmpeg|2|expected"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -d '' name lines code expect <<<"$c" || true
  expect=${expect%$'\n'}
  printf '# a comment\n\n%s\n' "$lines" >"$work/list"
  out=$("$check" "$work/list" 2>&1)
  rc=$?
  [ "$rc" = "$code" ] || fail "$name: exit $rc, expected $code: $out"
  if [ -n "$expect" ] && ! grep -qF -- "$expect" <<<"$out"; then
    fail "$name: no line '$expect' in: $out"
  fi
done

# Two faults in one list: both named, and counted.
printf 'program tarq-no-such-a ffmpeg x\nprogram ffmpeg ffmpeg x\nprogram tarq-no-such-b ffmpeg x\n' >"$work/list"
out=$("$check" "$work/list" 2>&1)
for want in "tarq-no-such-a" "tarq-no-such-b" "2 of 3 prerequisites are not met"; do
  grep -qF -- "$want" <<<"$out" || fail "two faults: no '$want' in: $out"
done

[ $failures -eq 0 ] && echo "check-prereqs: all cases hold"
exit $((failures != 0))
