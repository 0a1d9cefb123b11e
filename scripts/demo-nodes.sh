#!/usr/bin/env bash
# The demo catalogue's local proxy nodes: two v2ray servers on loopback, a Shadowsocks inbound on
# 127.0.0.1:18388 (aes-128-gcm) and a VMess inbound on 127.0.0.1:18389.
#
#   scripts/demo-nodes.sh start DATA_DIR [--ss-password P] [--vmess-id UUID] [--internet]
#   scripts/demo-nodes.sh stop DATA_DIR
#   scripts/demo-nodes.sh status DATA_DIR
#
# The node secrets come from the options, else from DEMO_SS_PASSWORD / DEMO_VMESS_ID, else from the
# reference backend's own data folder (`vedovozi-backend admin --data DATA_DIR demo-nodes-json`; the
# backend is taken from VEDOVOZI_BACKEND, the build folder or PATH).
# Configurations, logs and pid files live in DATA_DIR/demo-nodes/.
#
# What the nodes let through: by default only loopback targets (the demo's own services); with
# --internet (or DEMO_NODES_INTERNET=1) public addresses too. Private, link-local and shared address
# ranges are always refused, so a node never becomes a way into the local network.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
SS_PORT=18388
VMESS_PORT=18389

usage() {
  sed -n '5,7p' "$0" | sed 's/^# */usage: /' >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd="$1"
data="$2"
shift 2
dir="$data/demo-nodes"

ss_password="${DEMO_SS_PASSWORD:-}"
vmess_id="${DEMO_VMESS_ID:-}"
internet="${DEMO_NODES_INTERNET:-0}"
while [ $# -gt 0 ]; do
  case "$1" in
    --ss-password) ss_password="${2:?--ss-password needs a value}"; shift 2 ;;
    --vmess-id) vmess_id="${2:?--vmess-id needs a value}"; shift 2 ;;
    --internet) internet=1; shift ;;
    *) usage ;;
  esac
done

find_v2ray() {
  if command -v v2ray >/dev/null 2>&1; then command -v v2ray
  elif [ -x /usr/bin/v2ray ]; then echo /usr/bin/v2ray
  else echo "demo-nodes: v2ray is not installed (bash scripts/setup.sh)" >&2; exit 1
  fi
}

find_backend() {
  if [ -n "${VEDOVOZI_BACKEND:-}" ]; then echo "$VEDOVOZI_BACKEND"; return; fi
  local b
  for b in "${VEDOVOZI_BUILD_DIR:-$root/build}/bin/vedovozi-backend" "$root/build/bin/vedovozi-backend"; do
    if [ -x "$b" ]; then echo "$b"; return; fi
  done
  command -v vedovozi-backend 2>/dev/null || true
}

# A JSON string member of the backend's output (its own pretty-printed form, one member a line).
json_member() {
  sed -n "s/^ *\"$1\": *\"\\([^\"]*\\)\",\{0,1\}\$/\\1/p" | head -n 1
}

load_secrets() {
  if [ -n "$ss_password" ] && [ -n "$vmess_id" ]; then return; fi
  local backend json
  backend="$(find_backend)"
  if [ -z "$backend" ]; then
    echo "demo-nodes: no node secrets: pass --ss-password and --vmess-id, or build vedovozi-backend" >&2
    exit 1
  fi
  if ! json="$("$backend" admin --data "$data" demo-nodes-json)"; then
    echo "demo-nodes: '$backend admin --data $data demo-nodes-json' failed (seed the demo catalogue first)" >&2
    exit 1
  fi
  [ -n "$ss_password" ] || ss_password="$(printf '%s\n' "$json" | json_member password)"
  [ -n "$vmess_id" ] || vmess_id="$(printf '%s\n' "$json" | json_member uuid)"
  if [ -z "$ss_password" ] || [ -z "$vmess_id" ]; then
    echo "demo-nodes: the backend's demo-nodes-json holds no password or uuid" >&2
    exit 1
  fi
}

# JSON string contents: the secrets come from outside, so quote them properly.
json_escape() {
  local s="$1"
  s="${s//\\/\\\\}"
  s="${s//\"/\\\"}"
  printf '%s' "$s"
}

routing() {
  local allowed='"127.0.0.0/8", "::1"'
  local final_rule='{"type": "field", "network": "tcp,udp", "outboundTag": "block"}'
  if [ "$internet" = "1" ]; then final_rule='{"type": "field", "network": "tcp,udp", "outboundTag": "direct"}'; fi
  cat <<EOF
  "routing": {
    "domainStrategy": "IPOnDemand",
    "rules": [
      {"type": "field", "ip": [$allowed], "outboundTag": "direct"},
      {"type": "field", "ip": ["0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "169.254.0.0/16", "172.16.0.0/12",
                              "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "fc00::/7", "fe80::/10", "ff00::/8"],
       "outboundTag": "block"},
      $final_rule
    ]
  }
EOF
}

write_config() {
  local name="$1" port="$2" protocol="$3" settings="$4"
  local file="$dir/$name.json"
  (umask 077 && cat >"$file" <<EOF
{
  "log": {"loglevel": "warning", "access": "$dir/$name-access.log"},
  "inbounds": [
    {"tag": "$name-in", "listen": "127.0.0.1", "port": $port, "protocol": "$protocol", "settings": $settings}
  ],
  "outbounds": [
    {"protocol": "freedom", "tag": "direct"},
    {"protocol": "blackhole", "tag": "block"}
  ],
$(routing)
}
EOF
  )
  echo "$file"
}

running_pid() {
  local pidfile="$dir/$1.pid" pid
  [ -f "$pidfile" ] || return 1
  pid="$(cat "$pidfile")"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -q v2ray "/proc/$pid/cmdline" 2>/dev/null || return 1
  echo "$pid"
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_one() {
  local name="$1" port="$2" file="$3" v2ray="$4"
  if pid="$(running_pid "$name")"; then
    echo "demo-nodes: $name already running (pid $pid)"
    return
  fi
  if port_open "$port"; then
    echo "demo-nodes: 127.0.0.1:$port is already in use by another program" >&2
    exit 1
  fi
  nohup "$v2ray" -config "$file" >"$dir/$name.log" 2>&1 </dev/null &
  echo $! >"$dir/$name.pid"
  for _ in $(seq 1 50); do
    if port_open "$port"; then
      echo "demo-nodes: $name listening on 127.0.0.1:$port (pid $(cat "$dir/$name.pid"))"
      return
    fi
    if ! kill -0 "$(cat "$dir/$name.pid")" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "demo-nodes: $name did not come up; its log:" >&2
  tail -n 5 "$dir/$name.log" >&2 || true
  stop_one "$name"
  exit 1
}

stop_one() {
  local name="$1" pid
  if pid="$(running_pid "$name")"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    echo "demo-nodes: $name stopped"
  fi
  rm -f "$dir/$name.pid"
}

case "$cmd" in
  start)
    v2ray="$(find_v2ray)"
    load_secrets
    if ! [[ "$vmess_id" =~ ^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$ ]]; then
      echo "demo-nodes: the VMess id is not a UUID: $vmess_id" >&2
      exit 1
    fi
    mkdir -p "$dir"
    chmod 700 "$dir"
    ss_file="$(write_config ss "$SS_PORT" shadowsocks \
      "{\"method\": \"aes-128-gcm\", \"password\": \"$(json_escape "$ss_password")\", \"network\": \"tcp\"}")"
    vmess_file="$(write_config vmess "$VMESS_PORT" vmess \
      "{\"clients\": [{\"id\": \"$(json_escape "$vmess_id")\", \"alterId\": 0}]}")"
    for f in "$ss_file" "$vmess_file"; do
      if ! out="$("$v2ray" -test -config "$f" 2>&1)"; then
        echo "demo-nodes: v2ray refuses $f:" >&2
        printf '%s\n' "$out" | tail -n 2 >&2
        exit 1
      fi
    done
    start_one ss "$SS_PORT" "$ss_file" "$v2ray"
    start_one vmess "$VMESS_PORT" "$vmess_file" "$v2ray"
    ;;
  stop)
    stop_one ss
    stop_one vmess
    ;;
  status)
    rc=0
    for n in ss vmess; do
      if pid="$(running_pid "$n")"; then echo "demo-nodes: $n running (pid $pid)"; else echo "demo-nodes: $n stopped"; rc=3; fi
    done
    exit $rc
    ;;
  *) usage ;;
esac
