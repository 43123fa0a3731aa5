# A display of handheld size for a client run without a screen (sourced, not
# run): an X server (Xvfb) or a headless Wayland compositor (weston), for
# scripts/tour and the package test.
#
#   display_start_xvfb WORK WIDTH HEIGHT SCALE
#       An X server whose screen is WIDTH x HEIGHT layout pixels of SCALE
#       device pixels each: the screen has WIDTH*SCALE x HEIGHT*SCALE
#       pixels, and the client draws SCALE of them to a layout pixel
#       (QT_SCALE_FACTOR).
#   display_start_weston WORK WIDTH HEIGHT SCALE
#       A headless weston whose output is WIDTH x HEIGHT layout pixels at
#       scale SCALE (a memory surface of WIDTH*SCALE x HEIGHT*SCALE pixels),
#       with the desktop shell; its socket goes to $XDG_RUNTIME_DIR (set it
#       first; WORK must be writable).
#   Both set display_env (the client's environment: the display and the Qt
#   platform plugin) and return non-zero with the server's log on failure.
#   display_stop
#       Stops the server (call it from an EXIT trap).

display_pid=
display_env=()

display_stop() {
  if [ -n "$display_pid" ]; then
    kill "$display_pid" 2>/dev/null || true
    wait "$display_pid" 2>/dev/null || true
    display_pid=
  fi
}

display_start_xvfb() {
  local work=$1 width=$2 height=$3 scale=$4
  # It picks a free display number and writes it to descriptor 3 once it
  # serves (no socket folder to wait for, so a machine without
  # /tmp/.X11-unix works for a user who is not root).
  Xvfb -displayfd 3 -screen 0 "$((width * scale))x$((height * scale))x24" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  display_pid=$!
  local display= _
  for _ in $(seq 1 100); do
    display=$(tr -dc '0-9' <"$work/display" 2>/dev/null || true)
    [ -n "$display" ] && break
    if ! kill -0 "$display_pid" 2>/dev/null; then
      cat "$work/xvfb.log"
      echo "display: the X server did not start"
      return 1
    fi
    sleep 0.1
  done
  if [ -z "$display" ]; then
    cat "$work/xvfb.log"
    echo "display: the X server did not start in 10 s"
    return 1
  fi
  display_env=(DISPLAY=":$display" QT_QPA_PLATFORM=xcb)
  # The X server has no notion of density: Qt scales by itself.
  [ "$scale" -eq 1 ] || display_env+=(QT_SCALE_FACTOR="$scale")
}

display_start_weston() {
  local work=$1 width=$2 height=$3 scale=$4
  # The desktop shell keeps a bar at the top, as a phone's shell keeps its
  # status bar: a window that asks to be maximised gets the area below it.
  # No lock screen, no animations (pictures are taken at once).
  cat >"$work/weston.ini" <<'EOF'
[core]
idle-time=0
[shell]
locking=false
animation=none
close-animation=none
startup-animation=none
focus-animation=none
background-color=0xff202020
EOF
  local socket=wmqpt-display-$$
  # The output is drawn by the CPU (pixman) so that it can be photographed;
  # --debug lets any client take the compositor's picture of it.
  weston --backend=headless-backend.so --use-pixman --width="$width" --height="$height" --scale="$scale" \
    --socket="$socket" --config="$work/weston.ini" --idle-time=0 --debug --log="$work/weston.log" \
    >"$work/weston.out" 2>&1 &
  display_pid=$!
  local _
  for _ in $(seq 1 100); do
    # Serving once the shell's helper runs (it draws the bar).
    if [ -S "$XDG_RUNTIME_DIR/$socket" ] && grep -q "launching '.*weston-desktop-shell'" "$work/weston.log" 2>/dev/null; then
      # A headless weston has no seat (no keyboard, pointer or touch of its
      # own), yet offers text input: Qt 6.4's Wayland input context then
      # fails on the first request for the input panel (it asks the missing
      # seat). The client is told to use text input only through a protocol
      # that weston does not offer, which leaves it without an input panel,
      # as a screen without a seat is.
      display_env=(WAYLAND_DISPLAY="$socket" QT_QPA_PLATFORM=wayland QT_WAYLAND_TEXT_INPUT_PROTOCOL=zwp_text_input_v2)
      return 0
    fi
    if ! kill -0 "$display_pid" 2>/dev/null; then
      cat "$work/weston.out" "$work/weston.log" 2>/dev/null
      echo "display: the compositor did not start"
      return 1
    fi
    sleep 0.1
  done
  cat "$work/weston.log"
  echo "display: the compositor did not start in 10 s"
  return 1
}
