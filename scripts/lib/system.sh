# The mount service's system for the scripts, in a work directory of the
# caller's: a private system bus, vkvd (volumes mounted in $work/volumes) and
# vkbvd-service, their logs in $work. Source it, set `bin` and `work`, call
# start_system; stop_all ends the daemons in the reverse order (SIGTERM,
# then waits up to 10 s for each).
pids=()
service_pid=
vkvd_pid=

stop_all() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
  done
  pids=()
}

# What is left of the system's disks: loop devices, mounts and mount points
# of the work directory, each named; nothing when all is clean.
system_leftovers() {
  losetup --list --noheadings -O BACK-FILE 2>/dev/null | grep -q "$work" && echo "a loop device"
  grep -q "$work" /proc/self/mountinfo && echo "a mount"
  [[ -n "$(ls -A "$work/volumes")" ]] && echo "a mount point"
  return 0
}

start_system() {
  export VKBVD_RUNTIME_DIR=$work/run VKBVD_STATE_DIR=$work/state
  mkdir -p "$work/volumes" "$VKBVD_STATE_DIR"
  cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="com.velkara.MountService"/>
    <allow send_destination="*" eavesdrop="false"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -S $work/bus.socket ]] && break; sleep 0.1; done
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus.socket
  "$bin/vkvd" --foreground --runtime-dir "$VKBVD_RUNTIME_DIR" --mount-dir "$work/volumes" --log "$work/vkvd.log" &
  vkvd_pid=$!
  pids+=($!)
  "$bin/vkbvd-service" -log "$work/service.log" 2>"$work/service.stderr" &
  service_pid=$!
  pids+=($!)
  for _ in $(seq 100); do
    busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" status com.velkara.MountService >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "the mount service did not come up; see $work/service.log" >&2
  return 1
}
