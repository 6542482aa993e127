#!/bin/busybox sh
# /init of the field tests' guest. It loads the modules that the image holds,
# offers the case's script the helpers below, runs /case/script and powers the
# machine off. Every line goes to the console (the first serial port), which
# the host test reads: "krt-guest:" lines from here, "krt-run NAME:" lines
# around each run of the program, and the program's own lines between them.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

krt_uptime() { cut -d' ' -f1 /proc/uptime; }
krt_since() { awk -v a="$1" -v b="$(krt_uptime)" 'BEGIN { printf "%.2f", b - a }'; }

echo "krt-guest: init started at $(krt_uptime) s"
while read -r module; do
  insmod "$module" || echo "krt-guest: cannot load $module"
done < /etc/krt-modules
echo "krt-guest: $(wc -l < /etc/krt-modules) modules loaded at $(krt_uptime) s"

# krt_wait_for FILE SECONDS: waits for a device file to appear.
krt_wait_for() {
  start=$(krt_uptime)
  tries=$(($2 * 10))
  while [ ! -e "$1" ] && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  if [ -e "$1" ]; then
    echo "krt-guest: $1 is there after $(krt_since "$start") s"
  else
    echo "krt-guest: $1 did not appear within $2 s"
  fi
}

# krt_run NAME: one run of the program with the case's hive.
krt_run() {
  start=$(krt_uptime)
  echo "krt-run $1: begin at $start s"
  KRT61XINIT_REGISTRY=/case/registry.reg /bin/KRT61xInit 2>&1
  status=$?
  echo "krt-run $1: exit $status after $(krt_since "$start") s"
}

# krt_hand_off NAME: hands the port to the kernel's HCI UART driver as the
# boot-time service does after a bring-up: KRT61xAttach reads the case's hive
# and becomes btattach (H4, the final rate, the hive's flow control). Then
# btmgmt powers hci0 on and shows what the kernel's stack read from the
# controller, and btattach is stopped as the service stops it. Between
# "krt-run NAME:" markers; exit 0 when hci0 was powered. The kernel
# initialises the controller when hci0 registers; mgmt lists the index only
# once that has succeeded.
krt_hand_off() {
  start=$(krt_uptime)
  echo "krt-run $1: begin at $start s"
  KRT61XINIT_REGISTRY=/case/registry.reg /bin/KRT61xAttach > /tmp/attach.log 2>&1 &
  attach=$!
  krt_wait_for /sys/class/bluetooth/hci0 10
  tries=200
  while [ "$tries" -gt 0 ] && ! btmgmt info 2>&1 | grep -q '^hci0:' &&
    ! dmesg | grep -q 'Bluetooth: hci0: .*failed'; do
    sleep 0.1
    tries=$((tries - 1))
  done
  # While the kernel holds the port, the check refuses it, naming the holder, and changes nothing on it.
  KRT61XINIT_REGISTRY=/case/registry.reg /bin/KRT61xInit --check 2>&1 | grep '^error: the port' | sed 's/^/krt-check: /'
  btmgmt power on 2>&1
  btmgmt info 2>&1 | tee /tmp/btmgmt-info.log
  status=1
  grep -q 'current settings: powered' /tmp/btmgmt-info.log && status=0
  dmesg | grep -E 'Bluetooth|hci[0-9]' | sed 's/^/krt-kernel: /'
  kill -TERM "$attach"
  wait "$attach"
  echo "krt-handoff: stopped with exit $?"
  sed 's/^/krt-handoff: /' /tmp/attach.log
  [ -e /sys/class/bluetooth/hci0 ] && echo "krt-handoff: hci0 is still there" || echo "krt-handoff: no hci0"
  echo "krt-run $1: exit $status after $(krt_since "$start") s"
}

# krt_line_state DEVICE WHEN...: what the next opener of a 16550 finds. The
# kernel's table shows the UART's DTR and RTS without opening the port (an
# open would raise them); stty, after it, shows whether a close drops them.
krt_line_state() {
  # shellcheck disable=SC2046 # echo joins the words
  lines=$(echo $(grep '^1:' /proc/tty/driver/serial | grep -oE 'RTS|DTR'))
  device=$1
  shift
  echo "krt-line: $device $*: modem lines up: ${lines:-none}; $(stty -F "$device" -a | grep -oE -- '-?hupcl')"
}

. /case/script
echo "krt-guest: done at $(krt_uptime) s"
poweroff -f
