#!/usr/bin/env bash
# File modes with the real programs: the log is created 0640 whatever the umask; a Password in an
# INI or profiles file others can read, a password file others can read, and a login in clear
# text to another machine stop the start with status 78, a log line and a line on stderr naming the
# file and the mode to set; closed up, the same configuration runs. `[system] log_path` moves the
# log, and a log that cannot be written is said once on stderr.
set -euo pipefail
headless=${DROPRELAY_HEADLESS_BIN:?DROPRELAY_HEADLESS_BIN names the headless relay}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

work=$(mktemp -d /tmp/droprelay-modes-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/drop" "$work/archive" "$work/tmp" "$work/pickup"
umask 022

# run <program> <ini>: status into $rc, stderr into $work/err.
run() {
  rc=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u JOURNAL_STREAM DROPRELAY_PROFILES="$work/profiles.ini" \
    timeout 60 "$1" --config "$2" >"$work/out" 2>"$work/err" || rc=$?
}

write_ini() {  # <ini> <extra [System] lines> <extra [system] lines>
  rm -f "$1"  # a new file, with the umask's mode
  printf '[System]\nSmtp_DropMail_path=%s/drop/\n%s\nmoveto_path=%s/archive/\ntemppath=%s/tmp/\ncycle_interval_ms=100\n%s\n' \
    "$work" "$2" "$work" "$work" "$3" >"$1"
}

programs=("$headless")
[ -n "${DROPRELAY_BIN:-}" ] && programs+=("$DROPRELAY_BIN")

for program in "${programs[@]}"; do
  name=$(basename "$(dirname "$program")")/$(basename "$program")
  ini=$work/relay.ini
  log=$work/relay.log
  rm -f "$log"
  write_ini "$ini" "Password=Secret-9" ""
  run "$program" "$ini"
  [ "$rc" -eq 78 ] && pass "$name: readable Password: status 78" || fail "$name: readable Password: status $rc"
  grep -qF "$ini holds a Password and is readable by others (mode 0644); set mode 0640 (chmod 0640 $ini)" "$work/err" \
    && pass "$name: stderr names file and mode" || fail "$name: stderr: $(cat "$work/err")"
  grep -qF "Работа остановлена, пароль не защищён: $ini holds a Password" "$log" \
    && pass "$name: log line" || fail "$name: log: $(cat "$log" 2>/dev/null)"
  grep -q 'Secret-9' "$log" "$work/err" && fail "$name: the password itself was written out"
  mode=$(stat -c %a "$log")
  [ "$mode" = 640 ] && pass "$name: log created 0640 under umask 022" || fail "$name: log mode $mode"

  chmod 0640 "$ini"
  rm -f "$log"
  run "$program" "$ini"
  [ "$rc" -eq 0 ] && pass "$name: closed INI runs" || fail "$name: closed INI: status $rc: $(cat "$work/err")"
  grep -q 'Нет новых файлов' "$log" && pass "$name: closed INI: a cycle ran" || fail "$name: closed INI: no cycle"
done

# The profile's secrets (checked when mail is sent).
ini=$work/send.ini
write_ini "$ini" "MAPIProfile=office" "send_mail=1"
chmod 0640 "$ini"
check_refused() {  # <what> <file the message must name> <mode text>
  run "$headless" "$ini"
  [ "$rc" -eq 78 ] && pass "$1: status 78" || fail "$1: status $rc"
  grep -qF "$2" "$work/err" && grep -qF "$3" "$work/err" && pass "$1: stderr names it" || fail "$1: stderr: $(cat "$work/err")"
  grep -qF "$2" "$work/send.log" && pass "$1: logged" || fail "$1: not in the log"
}
printf '[office]\nurl=smtps://mail.example.org\nfrom=relay@example.org\nuser=relay\npassword=Pw-1\n' >"$work/profiles.ini"
check_refused "password in a readable profiles file" "$work/profiles.ini holds a password" "(mode 0644); set mode 0640"
chmod 0640 "$work/profiles.ini"
run "$headless" "$ini"
[ "$rc" -eq 0 ] && pass "closed profiles file runs" || fail "closed profiles file: status $rc: $(cat "$work/err")"

printf 'Pw-2\n' >"$work/office.pw"
chmod 0644 "$work/office.pw"
printf '[office]\nurl=smtps://mail.example.org\nfrom=relay@example.org\nuser=relay\npasswordfile=%s\n' "$work/office.pw" >"$work/profiles.ini"
check_refused "readable password file" "$work/office.pw holds a password" "(mode 0644); set mode 0640"
chmod 0600 "$work/office.pw"
run "$headless" "$ini"
[ "$rc" -eq 0 ] && pass "closed password file runs" || fail "closed password file: status $rc: $(cat "$work/err")"

printf '[office]\nurl=smtp://mail.example.org:25\nfrom=relay@example.org\nuser=relay\n' >"$work/profiles.ini"
check_refused "AUTH in clear text" "would log in without encryption over smtp://mail.example.org:25" "starttls=1"
printf '[office]\nurl=smtp://mail.example.org:25\nfrom=relay@example.org\nuser=relay\nplaintext=1\n' >"$work/profiles.ini"
run "$headless" "$ini"
[ "$rc" -eq 0 ] && pass "plaintext=1 allows it" || fail "plaintext=1: status $rc: $(cat "$work/err")"
printf '[office]\nurl=smtp://127.0.0.1:2525\nfrom=relay@example.org\nuser=relay\n' >"$work/profiles.ini"
run "$headless" "$ini"
[ "$rc" -eq 0 ] && pass "loopback without TLS allowed" || fail "loopback: status $rc: $(cat "$work/err")"

# log_path, and a log that cannot be written.
ini=$work/moved.ini
write_ini "$ini" "" "log_path=logs/relay-moved.log"
mkdir "$work/logs"
run "$headless" "$ini"
[ -f "$work/logs/relay-moved.log" ] && [ ! -e "$work/moved.log" ] && pass "log_path relative to the INI" || fail "log_path not used"
write_ini "$ini" "" "log_path=$work/no-such-folder/relay.log"
run "$headless" "$ini"
[ "$rc" -eq 0 ] && pass "unwritable log: the run goes on" || fail "unwritable log: status $rc"
count=$(grep -c "cannot write the log file $work/no-such-folder/relay.log: No such file or directory" "$work/err" || true)
[ "$count" = 1 ] && pass "unwritable log said once on stderr" || fail "unwritable log: said $count times: $(cat "$work/err")"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
