#!/usr/bin/env bash
# The .deb as a user's machine gets it: built from the build folder with
# cpack, unpacked into a temporary root with dpkg -x, and checked there: the
# folder under /opt/wmqpt with the commands in /usr/bin, the menu entry
# (desktop-file-validate) and the icons, no RPATH into the build tree, the
# dependencies on the system's Qt (and the recommended Wayland plugin),
# wmqpt-cli --help and wmqpt --help running from the unpacked folder with an
# empty home that they leave empty, the client starting under a headless
# Wayland compositor and showing its login window there (the compositor's
# picture), and the settings of a user who cannot write the folder going to
# that user's configuration folder.
#
#   tests/package/deb_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/wmqpt-deb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"; fail "cpack -G DEB"
fi
debs=("$tmp"/out/*.deb)
[ -f "${debs[0]}" ] || fail "no .deb in $tmp/out"
deb=${debs[0]}
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libqt6widgets6 libqt6gui6 libqt6core6 libssl libsqlite3; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done

grep -q "qt6-wayland" <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "Recommends lacks qt6-wayland"

root=$tmp/root
dpkg -x "$deb" "$root"
for f in opt/wmqpt/wmqpt opt/wmqpt/wmqpt-cli opt/wmqpt/wmqpt-exchange opt/wmqpt/wmqpt.deploy \
         opt/wmqpt/wmqpt.desktop opt/wmqpt/wmqpt.png usr/share/applications/wmqpt.desktop \
         usr/share/icons/hicolor/48x48/apps/wmqpt.png usr/share/icons/hicolor/256x256/apps/wmqpt.png; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
for c in wmqpt wmqpt-cli; do
  [ "$(readlink "$root/usr/bin/$c")" = "/opt/wmqpt/$c" ] || fail "/usr/bin/$c is not a link to /opt/wmqpt/$c"
done
# Nothing may tie the installed programs to the build tree.
for exe in "$root"/opt/wmqpt/wmqpt*; do
  [ -x "$exe" ] && [ ! -d "$exe" ] || continue
  [ "$(head -c 4 "$exe" | tail -c 3)" = ELF ] || continue
  if readelf -d "$exe" | grep -E 'RPATH|RUNPATH'; then fail "$(basename "$exe") carries a search path"; fi
  if grep -qF "$build" "$exe"; then fail "$(basename "$exe") names the build folder"; fi
done

desktop-file-validate "$root/usr/share/applications/wmqpt.desktop" || fail "desktop-file-validate"
grep -qx 'Exec=wmqpt' "$root/usr/share/applications/wmqpt.desktop" || fail "the menu entry does not run wmqpt"

# The programs run from the unpacked folder; --help touches no file.
mkdir -p "$tmp/home"
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config QT_QPA_PLATFORM=offscreen
unset WMQPT_HOME WMQPT_DEPLOY DISPLAY WAYLAND_DISPLAY
out=$("$root/opt/wmqpt/wmqpt-cli" --help) || fail "wmqpt-cli --help"
grep -q "wmqpt-cli" <<<"$out" || fail "wmqpt-cli --help printed: $out"
out=$("$root/opt/wmqpt/wmqpt" --help) || fail "wmqpt --help"
grep -q -- "--deploy" <<<"$out" || fail "wmqpt --help printed: $out"
[ -z "$(ls -A "$tmp/home")" ] || fail "--help wrote into the home folder: $(ls -A "$tmp/home")"

# The client under a headless Wayland compositor: it starts, its login
# window is on the compositor's screen, and the quit signal ends it through
# its ordinary shutdown (settings saved).
if command -v weston >/dev/null && command -v weston-screenshooter >/dev/null; then
  source_dir=$(cd "$(dirname "$0")/../.." && pwd)
  # shellcheck source=scripts/lib/display.sh
  source "$source_dir/scripts/lib/display.sh"
  mkdir -p "$tmp/wl/run" "$tmp/wl/home"
  chmod 700 "$tmp/wl/run"
  old_runtime=${XDG_RUNTIME_DIR-unset}
  export XDG_RUNTIME_DIR=$tmp/wl/run
  trap 'display_stop; rm -rf "$tmp"' EXIT
  display_start_weston "$tmp/wl" 480 640 1 || fail "the compositor did not start"
  env -u QT_QPA_PLATFORM "${display_env[@]}" WMQPT_INSTANCE_NAME="wmqpt-deb-$$" \
    "$root/opt/wmqpt/wmqpt" --home "$tmp/wl/home" --deploy "$tmp/test.deploy" >"$tmp/wl/client.log" 2>&1 &
  client=$!
  shown=
  for _ in $(seq 1 50); do
    sleep 0.2
    kill -0 "$client" 2>/dev/null || { cat "$tmp/wl/client.log"; fail "the client ended under the compositor"; }
    env "${display_env[@]}" "$source_dir/scripts/lib/weston-shot" "$tmp/wl/screen.png" 2>/dev/null || continue
    # The windows' background colour covers most of the screen once the
    # login window is up.
    share=$(python3 "$source_dir/tests/package/png_share.py" "$tmp/wl/screen.png" 5 64 115)
    if [ "$share" -ge 50 ]; then shown=1; break; fi
  done
  [ -n "$shown" ] || { cat "$tmp/wl/client.log"; fail "no login window on the compositor's screen"; }
  kill -TERM "$client"
  rc=0
  wait "$client" || rc=$?
  [ "$rc" -eq 0 ] || { cat "$tmp/wl/client.log"; fail "the client ended with $rc on the quit signal"; }
  [ -f "$tmp/wl/home/wmqpt.cfg" ] || fail "no settings saved on the quit signal under Wayland"
  display_stop
  if [ "$old_runtime" = unset ]; then unset XDG_RUNTIME_DIR; else export XDG_RUNTIME_DIR=$old_runtime; fi
  echo "wayland: the login window showed under weston; the quit signal saved the settings"
else
  echo "skipped: the Wayland start (no weston; scripts/deps installs it)"
fi

# The installed folder is not the user's to write: the settings go to the
# user's configuration folder, created private. Root writes anywhere, so as
# root the program runs as nobody; otherwise the folder is made read-only.
# The login finds no server (nothing listens on 127.0.0.95) and the settings
# are saved on the way out all the same.
before=$(ls "$root/opt/wmqpt")
printf 'service.host = 127.0.0.95\nservice.servers = 127.0.0.95\n' >"$tmp/test.deploy"
user_home=$tmp/user
mkdir -p "$user_home"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
    chmod 755 "$tmp"
    chmod -R a+rX "$root" "$tmp/test.deploy"
    chown nobody "$user_home"
    as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
  else
    echo "skipped: the read-only folder (root without setpriv or nobody)"; echo ok; exit 0
  fi
else
  chmod 555 "$root/opt/wmqpt"
fi
echo secret | "${as_user[@]}" env HOME="$user_home" XDG_CONFIG_HOME= \
  "$root/opt/wmqpt/wmqpt-cli" --deploy "$tmp/test.deploy" --user nobody1 --password-stdin login >/dev/null || true
chmod 755 "$root/opt/wmqpt"
[ -f "$user_home/.config/wmqpt/wmqpt.cfg" ] || fail "no settings in ~/.config/wmqpt: $(find "$user_home")"
[ "$(stat -c %a "$user_home/.config/wmqpt")" = 700 ] || fail "~/.config/wmqpt is not private"
[ "$(ls "$root/opt/wmqpt")" = "$before" ] || fail "the program wrote into its folder"
echo "ok"
