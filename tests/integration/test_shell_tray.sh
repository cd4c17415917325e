#!/usr/bin/env bash
# The window program on a real X server (Xvfb) with a real notification area (trayer), driven as a
# desktop user drives it (xdotool clicks and keys, the close button's WM_DELETE_WINDOW message):
# - the icon is embedded, with a tooltip naming the program and the run's state, and a warning
#   variant once a message lies in the quarantine folder;
# - during the HTML engine's wait (the relay's longest step) the icon's click shows and hides the
#   window, its menu shows and its entries work, a window uncovered by another one is painted
#   again, and the close button takes the window away at once; every check is made while the
#   wait is still on (the log line that follows it is not there yet);
# - the run then ends after that step, with the message relayed once and disposed of;
# - "Завершить работу" in the menu ends a run between two cycles;
# - while an SMTP server keeps its answer to a message, the window shows and closes at once, and
#   the message is sent once.
# Nothing is printed in these runs (no XDG_RUNTIME_DIR, as from a shell without a session).
source "$(dirname "$0")/shell_lib.sh"

for tool in Xvfb trayer xdotool xwininfo xmessage import compare identify; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done

exec 3> >(cat >"$scratch/display")
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
helpers=()
stop_all() {
  for pid in "${helpers[@]}" "$xvfb_pid"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  cleanup
}
trap stop_all EXIT
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$scratch/display")"
[ "$DISPLAY" != ":" ] || { fail "Xvfb did not start"; cat "$scratch/xvfb.log" >&2; finish; }

trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
  >"$scratch/trayer.log" 2>&1 &
helpers+=($!)

# poll <tries> <command...>: true once the command succeeds, trying every 50 ms.
poll() {
  local tries=$1; shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.05; done
  return 1
}
# About a second: what the window must answer within, whatever the relay is doing.
prompt=20
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
unmapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsUnMapped'; }
not_shown() { ! viewable "$1"; }
has_line() { grep -q -- "$2" "$1" 2>/dev/null; }
# The X server shows exactly what Qt painted for the window (its own rendering, dumped on show).
shows_painted() {
  import -window "$1" "$scratch/screen.png" 2>/dev/null || return 1
  [ "$(compare -metric AE "$scratch/screen.png" "$dump/window.png" null: 2>&1 || true)" == 0 ]
}
# The icon's window: the program's window inside the notification area's panel.
tray_window() {
  xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/ {p=1} p && /"droprelay"/ {print $1; exit}'
}
# Two presses in quick succession at one spot are a double click, which is not a second click;
# these clicks come quicker than a person's, so each lands on the other corner of the icon.
corner=0
click_icon() {  # <button>
  local info x y
  info=$(xwininfo -id "$icon")
  x=$(echo "$info" | awk '/Absolute upper-left X:/ {print $4}')
  y=$(echo "$info" | awk '/Absolute upper-left Y:/ {print $4}')
  corner=$((1 - corner))
  xdotool mousemove $((x + 3 + corner * 14)) $((y + 3 + corner * 20)) click "$1"
}
# The program's pop-up menu on the screen, if one is open: the one window of the program that is
# placed without a window manager's say and shown (a tooltip would be too, but it needs the
# pointer to rest on the icon, and the click takes it away).
open_menu() {
  local id
  for id in $(xwininfo -root -children | awk '/"droprelay": \("droprelay"/ {print $1}'); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Override Redirect State: yes' && viewable "$id" && { echo "$id"; return; }
  done
}
# The entry of the icon's menu `n` places down (the menu opens with none chosen).
menu_entry() {
  local menu opened=1
  menu_open() { menu=$(open_menu); [ -n "$menu" ]; }
  # Now and then a press that follows the previous menu's entry within a split second opens
  # nothing (no person is that quick); a second press does.
  for _ in 1 2; do
    click_icon 3
    poll "$prompt" menu_open && { opened=0; break; }
  done
  if [ "$opened" -ne 0 ]; then
    fail "the icon's menu did not open"
    for id in $(xwininfo -root -children | awk '/"droprelay"/ {print $1}'); do echo "  $id $(xwininfo -id "$id" | grep -E 'Map State|geometry|Override' | xargs)" >&2; done
    return
  fi
  import -window "$menu" "$scratch/menu.png"
  local colours
  colours=$(convert "$scratch/menu.png" -format '%k' info:)
  [ "$colours" -gt 4 ] && pass "menu drawn ($colours colours)" || fail "menu blank"
  local keys=()
  for _ in $(seq "$1"); do keys+=(Down); done
  xdotool key "${keys[@]}" Return
}
# Sends the window the message its title bar's close button sends.
close_button() {
  /usr/bin/python3 - "$1" <<'EOF'
import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1], 0))
protocols, delete = d.intern_atom('WM_PROTOCOLS'), d.intern_atom('WM_DELETE_WINDOW')
event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
w.send_event(event, event_mask=0)
d.flush()
EOF
}

# --- One run: a link that is set aside, then an HTML-only message whose two waits are long.
mkdir -p "$scratch/drop" "$scratch/dump"
dump="$scratch/dump"
printf 'To: someone@example.net\r\nSubject: page\r\nContent-Type: text/html\r\n\r\n<p>Hello <b>world</b></p>\r\n' \
  >"$scratch/drop/page.eml"
# Modified "in the future": still being written as far as the relay can tell, so it waits until
# the test is ready for it.
touch -d '1 hour' "$scratch/drop/page.eml"
printf '[System]\nSmtp_DropMail_path=%s/drop/\nDelete_or_move=1\nhtml_wait_ms=10000\ncycle_interval_ms=200\nfailed_path=%s/failed/\n' \
  "$scratch" "$scratch" >"$scratch/relay.ini"
env -u XDG_RUNTIME_DIR DROPRELAY_DEBUG_DUMP="$dump" timeout 120 "$DROPRELAY_BIN" --config "$scratch/relay.ini" \
  >"$scratch/relay.out" 2>"$scratch/relay.err" &
relay_pid=$!

tray_state() { grep -qx -- "$1" "$dump/tray.txt" 2>/dev/null; }
poll 200 tray_state 'shown=1' && pass "icon shown in the notification area" || fail "icon not shown"
icon=""
find_icon() { icon=$(tray_window); [ -n "$icon" ]; }
poll 200 find_icon && pass "icon embedded in the panel" || { fail "no icon in the panel"; xwininfo -root -tree >&2; finish; }
expect_eq "tooltip before any cycle" "droprelay|пересылка почты" "$(sed -n '4,$p' "$dump/tray.txt" | paste -sd '|')"
# The icon as the notification area shows it, once drawn (the panel alone is one grey).
icon_drawn() {
  import -window "$icon" "$scratch/icon-normal.png" 2>/dev/null || return 1
  [ "$(convert "$scratch/icon-normal.png" -format '%k' info:)" -gt 8 ]
}
poll 200 icon_drawn && pass "icon drawn" || fail "icon not drawn"
# A link in the drop folder is no message: it is set aside at the next cycle.
ln -s /nonexistent "$scratch/drop/link.eml"

poll 400 tray_state 'icon=warning' && pass "warning icon once a message is set aside" || fail "icon: $(cat "$dump/tray.txt")"
expect_eq "tooltip" "droprelay|пересылка почты|в карантине: 1" "$(sed -n '4,$p' "$dump/tray.txt" | paste -sd '|')"
expect_eq "menu while the window is hidden" "menu=Показать журнал|Завершить работу" "$(grep '^menu=' "$dump/tray.txt")"
icon_changed() {
  import -window "$icon" "$scratch/icon-warning.png" 2>/dev/null || return 1
  [ "$(compare -metric AE "$scratch/icon-normal.png" "$scratch/icon-warning.png" null: 2>&1 || true)" != 0 ]
}
poll "$prompt" icon_changed && pass "the notification area shows the warning variant" || fail "icon unchanged on screen"
# The tooltip as a user sees it, for a person looking at the test's pictures.
xdotool mousemove 0 0

# Now the HTML message: it is taken at the next cycle and holds it for two waits of 10 s.
touch -d '1 minute ago' "$scratch/drop/page.eml"
poll 400 has_line "$dump/logmemo.txt" 'Адресат после обработки: someone@example.org' \
  && pass "the HTML message is in its wait" || fail "the HTML message was not taken"
in_wait() { ! has_line "$dump/logmemo.txt" 'Тема: page'; }

# A click on the icon shows the window, painted.
window=""
click_icon 1
find_window() { window=$(xwininfo -root -children | awk '/"droprelay": \("droprelay".*590x283/ {print $1; exit}'); [ -n "$window" ] && viewable "$window"; }
poll "$prompt" find_window && pass "click on the icon shows the window" || fail "window not shown by a click"
if [ -n "$window" ]; then
  poll "$prompt" shows_painted "$window" && pass "shown window painted" || fail "shown window not painted"
  # Covered by another window and uncovered again: what lay under it must be painted anew.
  xmessage -geometry 590x283+217+242 -center covering >/dev/null 2>&1 &
  cover_pid=$!
  covered() { ! shows_painted "$window"; }
  poll 100 covered && pass "window covered" || fail "the cover did not show"
  kill "$cover_pid"; wait "$cover_pid" 2>/dev/null || true
  poll "$prompt" shows_painted "$window" && pass "uncovered window painted again" || fail "uncovered window left unpainted"

  menu_entry 1  # "Скрыть журнал"
  poll "$prompt" unmapped "$window" && pass "menu: hide the log" || fail "menu did not hide the window"
  poll "$prompt" tray_state 'menu=Показать журнал|Завершить работу' && pass "menu offers to show the log" || fail "menu text"
  menu_entry 1  # "Показать журнал"
  poll "$prompt" viewable "$window" && pass "menu: show the log" || fail "menu did not show the window"
  poll "$prompt" tray_state 'menu=Скрыть журнал|Завершить работу' && pass "menu offers to hide the log" || fail "menu text"
  click_icon 1
  poll "$prompt" unmapped "$window" && pass "click on the icon hides the window" || fail "click did not hide the window"
  click_icon 1
  poll "$prompt" viewable "$window" && pass "second click shows it again" || fail "second click did not show the window"
  import -window root "$scratch/during-wait.png"

  close_button "$window"
  # Closed, the window is taken down, not only unmapped.
  poll "$prompt" not_shown "$window" && pass "close button takes the window away" || fail "window stayed after close"
  poll "$prompt" tray_state 'завершение после текущего шага' && pass "tooltip: ending after the step" || fail "tooltip not ending"
fi
in_wait && pass "all of it during the HTML wait" || fail "the wait was over before the checks ended: they prove nothing"

rc=0; wait "$relay_pid" || rc=$?
expect_eq "closed run: exit status" 0 "$rc"
# Only the set-aside link is reported (once, as a run that quarantined files does).
expect_eq "closed run: prints only what it set aside" "droprelay: quarantined 1 file (link.eml): не является обычным файлом" \
  "$(printed_besides_sending_off "$scratch/relay.out" "$scratch/relay.err")"
expect_eq "the message was relayed and deleted" "" "$(ls -A "$scratch/drop")"
expect_eq "set-aside link in quarantine" 1 "$(ls "$scratch/failed" | grep -c '^link.eml$')"
# Every line of the log without its timestamp.
sed -E 's/\r$//; s/^[0-9.]+ [0-9:]+ //' "$scratch/relay.log" >"$scratch/messages"
expect_eq "page.eml taken once" 1 "$(grep -c '^Найден файл page.eml$' "$scratch/messages")"
# The step ran to its end, and the run ended after it without another cycle.
expect_eq "the run's last lines" "Текст: Hello world|Текст после обработки: Hello world|Файл page.eml успешно удален|Завершение работы..." \
  "$(grep -v '^Просмотр папки' "$scratch/messages" | tail -4 | paste -sd '|')"
expect_eq "no cycle after the close" "Файл page.eml успешно удален" "$(tail -2 "$scratch/messages" | head -1)"

# --- "Завершить работу" between two cycles: the run ends at once, the waiting file untouched.
run2="$scratch/second"
mkdir -p "$run2/drop" "$run2/dump"
dump="$run2/dump"
printf 'Subject: later\r\n\r\nlater\r\n' >"$run2/drop/later.eml"
# Held by its writer (a lock this shell takes), so the run keeps waiting for it.
exec 9<"$run2/drop/later.eml"
flock 9
printf '[System]\nSmtp_DropMail_path=%s/drop/\ncycle_interval_ms=200\n' "$run2" >"$run2/relay.ini"
env -u XDG_RUNTIME_DIR DROPRELAY_DEBUG_DUMP="$dump" timeout 120 "$DROPRELAY_BIN" --config "$run2/relay.ini" \
  >"$run2/relay.out" 2>"$run2/relay.err" 9<&- &
relay_pid=$!
poll 200 has_line "$run2/relay.log" 'Просмотр папки' || fail "the second run did not start cycling"
poll 200 find_icon || fail "no icon for the second run"
menu_entry 2  # "Завершить работу"
gone() { ! kill -0 "$relay_pid" 2>/dev/null; }
poll 100 gone && pass "menu: end the run" || fail "the run did not end from the menu"
rc=0; wait "$relay_pid" || rc=$?
expect_eq "ended from the menu: exit status" 0 "$rc"
expect_eq "ended from the menu: last line" "Завершение работы..." "$(log_messages "$run2/relay.log" | tail -1)"
expect_eq "ended from the menu: file untouched" "later.eml" "$(ls "$run2/drop")"
exec 9<&-
expect_eq "ended from the menu: prints nothing" "" "$(printed_besides_sending_off "$run2/relay.out" "$run2/relay.err")"

# --- A server that is slow to accept the message (the relay waits for it up to its timeout):
# the window still shows and closes at once, and the message goes out exactly once.
run3="$scratch/slow"
mkdir -p "$run3/drop" "$run3/dump" "$run3/sink"
dump="$run3/dump"
mkfifo "$run3/sink.in"
/usr/bin/python3 "$(dirname "$0")/smtp_sink.py" --dir "$run3/sink" --stall-data 12 <"$run3/sink.in" \
  >"$run3/sink.out" 2>&1 &
helpers+=($!)
exec 4>"$run3/sink.in"  # the server runs while this stays open
poll 200 has_line "$run3/sink.out" '^PORT ' || fail "the SMTP server did not start"
port=$(awk '/^PORT / {print $2; exit}' "$run3/sink.out")
printf '[Profiles]\nDefaultProfile=office\n\n[office]\nurl=smtp://127.0.0.1:%s\nfrom=relay@example.org\n' "$port" \
  >"$run3/profiles.ini"
printf 'To: someone@example.net\r\nSubject: slow\r\n\r\nplain text\r\n' >"$run3/drop/slow.eml"
touch -d '1 minute ago' "$run3/drop/slow.eml"
printf '[System]\nSmtp_DropMail_path=%s/drop/\nsend_mail=1\nDelete_or_move=1\ncycle_interval_ms=200\n' "$run3" \
  >"$run3/relay.ini"
env -u XDG_RUNTIME_DIR DROPRELAY_PROFILES="$run3/profiles.ini" DROPRELAY_DEBUG_DUMP="$dump" timeout 120 \
  "$DROPRELAY_BIN" --config "$run3/relay.ini" >"$run3/relay.out" 2>"$run3/relay.err" &
relay_pid=$!
poll 200 has_line "$dump/logmemo.txt" 'Попытка отправки' && pass "slow server: sending" || fail "slow server: not sending"
poll 200 find_icon || fail "no icon for the third run"
click_icon 1
window=""
if poll "$prompt" find_window; then
  pass "slow server: click shows the window"
  poll "$prompt" shows_painted "$window" && pass "slow server: window painted" || fail "slow server: window not painted"
  close_button "$window"
  poll "$prompt" not_shown "$window" && pass "slow server: close takes the window away" || fail "slow server: window stayed"
else
  fail "slow server: window not shown by a click"
fi
[ ! -e "$run3/sink/1.envelope" ] && pass "all of it while the server kept its answer" \
  || fail "the server had answered before the checks ended: they prove nothing"
rc=0; wait "$relay_pid" || rc=$?
exec 4>&-
expect_eq "slow server: exit status" 0 "$rc"
expect_eq "slow server: sent once" "1.eml 1.envelope connections.log" "$(LC_ALL=C ls "$run3/sink" | xargs)"
expect_eq "slow server: file deleted" "" "$(ls -A "$run3/drop")"
expect_eq "slow server: last lines" "Файл slow.eml успешно удален|Завершение работы..." \
  "$(log_messages "$run3/relay.log" | tail -2 | paste -sd '|')"
expect_eq "slow server: prints nothing" "" "$(cat "$run3/relay.out" "$run3/relay.err")"

finish
