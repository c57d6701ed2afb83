#!/usr/bin/env bash
# Loopback benchmark of the agent's HTTP side, measured beside nginx serving
# a static file of the same size in the same run.
#
#   bash bench/run.sh [BUILD_DIR]        (default: build)
#
# Prints requests per second and p99 latency for GET / and for GET
# /available with three stored network printers at 64 connections, the time
# of POST /write of a 1 MiB label to a local sink printer, the agent's
# resident memory idle and after the load, and its peak resident memory
# while twelve 60 MiB POSTs from an unapproved origin arrive at once.
# Everything runs on 127.0.0.1.
#
# Then the print path: POST /write of 1, 16 and 60 MiB jobs to the sink
# printer, each beside the same body posted by the same client (curl) to an
# nginx location that reads and drops it, and a direct socket write of the
# job's bytes to the sink until it has read them all, and the same job
# posted to /write for a printer that does not exist (medians of several
# runs, the four taking turns); the
# agent's peak resident size during the 60 MiB job and its resident size
# after the jobs.
#
# Last, the agent's peak resident size while D-Bus GetDiagnostics runs
# against a printer that answers every query without end (a second agent on
# a private session bus, when dbus-daemon and gdbus are there).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
agent=$build/cmd/orvn-browser-linux/orvn-browser-linux
duration=${BENCH_SECONDS:-10}
[ -x "$agent" ] || { echo "build the agent first (bash scripts/test.sh)"; exit 1; }
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/install-deps.sh)"; exit 1; }
done

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A sink printer: accepts connections and reads what they send as fast as it
# can, then closes its side when the sender has finished.
sink_port=$(free_port)
python3 - "$sink_port" <<'PY' &
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64)
def drain(c):
    buf = memoryview(bytearray(1 << 20))
    while c.recv_into(buf): pass
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=drain, args=(c,), daemon=True).start()
PY
pids+=($!)

mkdir -m 700 -p "$tmp/home/orvn-browser-linux"
cat > "$tmp/home/orvn-browser-linux/network-printers.json" <<JSON
[{"name":"Sink","host":"127.0.0.1","port":$sink_port},
 {"name":"Two","host":"127.0.0.1","port":9},
 {"name":"Three","host":"127.0.0.1","port":10}]
JSON

http_port=$(free_port); https_port=$(free_port)
mkdir -m 700 -p "$tmp/run"   # no session bus: leave the desktop's D-Bus name alone
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR=$tmp/run \
  XDG_CONFIG_HOME=$tmp/home TOVK_HTTP_ADDR=127.0.0.1:$http_port TOVK_HTTPS_ADDR=127.0.0.1:$https_port \
  TOVK_LOG_PATH=$tmp/agent.log "$agent" --no-tray &
agent_pid=$!
pids+=($agent_pid)
for _ in $(seq 100); do grep -q "HTTP listening" "$tmp/agent.log" 2>/dev/null && break; sleep 0.05; done

# nginx serving a file the size of the agent's banner.
nginx_port=$(free_port)
mkdir -p "$tmp/www"
curl -s "http://127.0.0.1:$http_port/" > "$tmp/www/index.html"
cat > "$tmp/nginx.conf" <<CONF
daemon off;
user root;
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nginx_port; root $tmp/www;
    location = /drop { return 200; }   # reads the body and drops it
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
pids+=($!)
sleep 0.5

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$agent_pid/status"; }
# The peak resident size (VmHWM) of the agent, or of the process PID given:
# started again, and read.
hwm_reset() { echo 5 > "/proc/${1:-$agent_pid}/clear_refs" 2>/dev/null; }
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/${1:-$agent_pid}/status"; }
# wrk's summary: requests per second, p99 latency, and the count of failures.
measure() {
  local out
  out=$(wrk -t4 -c64 -d"${duration}s" --latency "$1")
  local rps p99 errors non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors/ {s=0; for (i=4;i<=NF;i+=2) {gsub(",","",$i); s+=$i} print s}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  echo "$rps ${p99:-?} ${errors:-0} ${non2xx:-0}"
}

idle_rss=$(rss_kib)
read -r root_rps root_p99 root_err root_bad < <(measure "http://127.0.0.1:$http_port/")
read -r avail_rps avail_p99 avail_err avail_bad < <(measure "http://127.0.0.1:$http_port/available")
read -r nginx_rps nginx_p99 _ _ < <(measure "http://127.0.0.1:$nginx_port/index.html")

head -c $((1 << 20)) /dev/zero | tr '\0' 'A' > "$tmp/label.zpl"
python3 - "$tmp/label.zpl" "$tmp/write.json" "net:127.0.0.1:$sink_port" <<'PY'
import json, sys
zpl = "^XA^FO10,10^FD" + open(sys.argv[1]).read()[: (1 << 20) - 20] + "^FS^XZ"
json.dump({"device": {"uid": sys.argv[3]}, "data": zpl}, open(sys.argv[2], "w"))
PY
write_time=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H 'Content-Type: application/json' \
  --data-binary "@$tmp/write.json" "http://127.0.0.1:$http_port/write")
loaded_rss=$(rss_kib)

# The attack any web page can make: twelve parallel 60 MiB plain POSTs from
# an origin that is not approved. Bodies in flight are bounded at 128 MiB,
# so the agent's peak resident memory must stay under that plus a little.
head -c $((60 << 20)) /dev/zero | tr '\0' 'A' > "$tmp/attack.bin"
hwm_reset || true
attack_codes=$(
  for _ in $(seq 12); do
    curl -s -o /dev/null -w '%{http_code}\n' -H 'Origin: https://attacker.example' -H 'Expect:' \
      -H 'Content-Type: text/plain' --data-binary "@$tmp/attack.bin" "http://127.0.0.1:$http_port/write" &
  done
  wait
)
attack_codes=$(sort <<<"$attack_codes" | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')
attack_peak=$(hwm_kib)
attack_alive=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/")

ratio=$(awk -v a="$root_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')
echo "agent GET /            : $root_rps req/s, p99 $root_p99, socket errors $root_err, non-2xx $root_bad"
echo "agent GET /available   : $avail_rps req/s, p99 $avail_p99, socket errors $avail_err, non-2xx $avail_bad"
echo "nginx static file      : $nginx_rps req/s, p99 $nginx_p99"
echo "GET / vs nginx         : $ratio (target >= 1.0)"
echo "POST /write 1 MiB      : status and seconds: $write_time"
echo "agent RSS idle / loaded: $((idle_rss / 1024)) MiB / $((loaded_rss / 1024)) MiB (target < 16 MiB after load)"
echo "attack 12 x 60 MiB POST: replies $attack_codes, then GET / $attack_alive"
echo "agent RSS peak (attack): $((attack_peak / 1024)) MiB (target < 144 MiB: 128 MiB of bodies in flight + 16)"

# ---- The print path ----
# A batch of labels with a graphic field each, lines ending in LF (escaped
# as \n in the JSON body), cut to the job's size.
make_job() {   # SIZE ZPL_FILE JSON_FILE
  python3 - "$@" "net:127.0.0.1:$sink_port" <<'PY'
import json, sys
size, zpl_path, json_path, uid = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
row = ("0123456789ABCDEF" * 5) + "\n"
label = ("^XA\n^FO20,20^A0N,40,40^FDOrder 123456 - Shelf B4^FS\n"
         "^FO20,80^GFA,6400,6400,80,\n" + row * 80 + "^FS\n^XZ\n")
zpl = (label * (size // len(label) + 1))[:size]
open(zpl_path, "w").write(zpl)
json.dump({"device": {"uid": uid}, "data": zpl}, open(json_path, "w"))
json.dump({"device": {"uid": "no-such-printer"}, "data": zpl}, open(json_path + ".404", "w"))
PY
}

# A direct write of the job's bytes to the sink: connect, send them all, and
# wait until the sink has read everything and closed. Prints the seconds of
# the second of two such writes (the first, of nothing, warms the process).
direct_write() {   # ZPL_FILE
  python3 - "$sink_port" "$@" <<'PY'
import socket, sys, time
port, job = int(sys.argv[1]), open(sys.argv[2], "rb").read()
def write(data):
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.connect(("127.0.0.1", port))
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
    while c.recv(1 << 16): pass
    c.close()
write(b"")
t = time.perf_counter()
write(job)
print(f"{time.perf_counter() - t:.6f}")
PY
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Posts FILE to URL once with curl; prints the seconds. The reply must have
# the status given and the whole body must have gone out.
post_once() {   # URL FILE STATUS
  local size code secs sent
  size=$(stat -c %s "$2")
  read -r code secs sent < <(curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_upload}\n' \
    -H 'Content-Type: application/json' --data-binary "@$2" "$1")
  if [ "$code" != "$3" ] || [ "$sent" != "$size" ]; then
    echo "post to $1: status $code, $sent of $size bytes sent" >&2; exit 1
  fi
  echo "$secs"
}

# agent-404: the same job posted to /write for a printer that does not
# exist (the body read whole and decoded, then 404): what reading and
# decoding a body costs without the printer.
echo "print path (median seconds)  /write   post-drop  direct   ratio (target)         agent-404"
fails=0
# Single runs of these vary by a tenth or more on a virtual machine (where a
# thread wakes on which CPU): enough runs that the medians settle.
for spec in 1:41 16:15 60:9; do
  mib=${spec%:*}; runs=${spec#*:}
  make_job $((mib << 20)) "$tmp/job.zpl" "$tmp/job.json"
  if [ "$mib" = 60 ]; then
    if hwm_reset; then peak_note=""; else peak_note=" (since start: could not reset the peak)"; fi
  fi
  # The four measures take turns, so that a slow spell of the machine falls
  # on all of them alike.
  rm -f "$tmp"/t.*
  for _ in $(seq "$runs"); do
    direct_write "$tmp/job.zpl" >> "$tmp/t.direct"
    post_once "http://127.0.0.1:$nginx_port/drop" "$tmp/job.json" 200 >> "$tmp/t.drop"
    post_once "http://127.0.0.1:$http_port/write" "$tmp/job.json.404" 404 >> "$tmp/t.404"
    post_once "http://127.0.0.1:$http_port/write" "$tmp/job.json" 200 >> "$tmp/t.write"
  done
  [ "$mib" = 60 ] && peak_kib=$(hwm_kib)
  direct=$(median < "$tmp/t.direct"); drop=$(median < "$tmp/t.drop")
  unknown=$(median < "$tmp/t.404"); write=$(median < "$tmp/t.write")
  ratio=$(awk -v w="$write" -v d="$drop" -v s="$direct" 'BEGIN { printf "%.2f", w / (d + s) }')
  # The fixed costs of a request weigh most on the smallest job.
  if [ "$mib" = 1 ]; then bound=1.2; else bound=1.1; fi
  awk -v r="$ratio" -v b="$bound" 'BEGIN { exit !(r > b) }' && fails=$((fails + 1))
  printf '  %2d MiB job (%d runs)        %.4f   %.4f     %.4f   %-20s %.4f\n' \
    "$mib" "$runs" "$write" "$drop" "$direct" "$ratio (<= $bound)" "$unknown"
done
peak_target=$(( (22 * 60 / 10) + 16 ))
peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')
echo "agent peak RSS, 60 MiB job : $peak_mib MiB$peak_note (target <= $peak_target MiB = 2.2 x job + 16 MiB)"
awk -v p="$peak_mib" -v t="$peak_target" 'BEGIN { exit !(p > t) }' && fails=$((fails + 1))
# Large buffers go back to the system: the resident size after one more job,
# of 12 MiB (malloc would otherwise keep a buffer of that size after the
# 16 MiB jobs), once the 1 s for which a large body's memory is kept for
# the next job has passed.
make_job $((12 << 20)) "$tmp/job.zpl" "$tmp/job.json"
post_once "http://127.0.0.1:$http_port/write" "$tmp/job.json" 200 >/dev/null
sleep 1.5
echo "agent RSS after the jobs   : $(( $(rss_kib) / 1024 )) MiB (idle before: $((idle_rss / 1024)) MiB)"
echo "print path targets missed  : $fails"

# ---- A flooding printer ----
# GetDiagnostics over a private session bus, on a second agent, against a
# printer that answers every query with bytes without end: the agent's peak
# resident size while the report is made (each answer is kept to 1 MiB and
# the report to 4 MiB).
if command -v dbus-daemon >/dev/null && command -v gdbus >/dev/null; then
  flood_port=$(free_port)
  python3 - "$flood_port" <<'PY' &
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64)
chunk = b"A" * (1 << 16)
def flood(c):
    try:
        if c.recv(4096):
            while True: c.sendall(chunk)
    except OSError:
        pass
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=flood, args=(c,), daemon=True).start()
PY
  pids+=($!)
  dbus-daemon --session --nofork --nopidfile --print-address=1 > "$tmp/bus.address" 2>"$tmp/bus.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$tmp/bus.address" ] && break; sleep 0.05; done
  bus_address=$(head -n1 "$tmp/bus.address")
  mkdir -m 700 -p "$tmp/home2/orvn-browser-linux" "$tmp/run2"
  echo "[{\"name\":\"Flood\",\"host\":\"127.0.0.1\",\"port\":$flood_port}]" \
    > "$tmp/home2/orvn-browser-linux/network-printers.json"
  env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS="$bus_address" XDG_RUNTIME_DIR=$tmp/run2 \
    XDG_CONFIG_HOME=$tmp/home2 TOVK_HTTP_ADDR=127.0.0.1:$(free_port) \
    TOVK_HTTPS_ADDR=127.0.0.1:$(free_port) TOVK_LOG_PATH=$tmp/agent2.log "$agent" --no-tray &
  agent2_pid=$!
  pids+=($agent2_pid)
  call2() {
    gdbus call --address "$bus_address" --dest com.orvenna.BrowserAgent \
      --object-path /com/orvenna/BrowserAgent --method "com.orvenna.BrowserAgent1.$1" "${@:2}"
  }
  for _ in $(seq 100); do call2 GetVersion >/dev/null 2>&1 && break; sleep 0.05; done
  hwm_reset "$agent2_pid" || true
  report_bytes=$(call2 GetDiagnostics "net:127.0.0.1:$flood_port" | wc -c)
  flood_peak=$(awk -v k="$(hwm_kib "$agent2_pid")" 'BEGIN { printf "%.1f", k / 1024 }')
  alive=$(call2 GetVersion 2>&1 || true)
  echo "agent peak RSS, GetDiagnostics vs flooding printer: $flood_peak MiB (target < 64 MiB); reply $report_bytes bytes; then GetVersion $alive"
else
  echo "agent peak RSS, GetDiagnostics vs flooding printer: skipped (no dbus-daemon or gdbus)"
fi
