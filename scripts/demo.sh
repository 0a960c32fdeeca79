#!/usr/bin/env bash
# Installs what is needed, builds everything, starts the lab (a portal world in network
# namespaces) and the client window in the lab's PC namespace, with orvaneserv and the OpenVPN
# launcher beside it. The client logs in to the lab portal with the lab account of its settings
# and shows the device page, ready for "Connect VPN". The client's home (settings, logs) is
# /run/velmora-demo; the lab stays up after the window closes (lab/labctl down removes it).
# VELMORA_DEMO_HOME names another home (a fresh one shows a new user's first start);
# VELMORA_DEMO_DEBUG_PORT=PORT opens the browser's DevTools port on 127.0.0.1 inside the lab's
# PC namespace (for tests/tools/page_driver.py).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh"
build=${VELMORA_BUILD_DIR:-$top/build}
labctl="$top/lab/labctl"

"$labctl" up
eval "$("$labctl" env)"

home=${VELMORA_DEMO_HOME:-/run/velmora-demo}
mkdir -p "$home"/{data,config,cache,run,logs}
chmod 700 "$home" "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_STATE_HOME="$home/state"
export XDG_RUNTIME_DIR="$home/run"
export VELMORA_HKLM="$home/hklm.ini" VELMORA_HKCU="$home/hkcu.ini"
export VELMORA_SERVICE_BACKEND=pidfile VELMORA_SERVICE_RUN_DIR="$home/run"
# The launcher looks for the caller's OpenVPN configuration below this data home.
export VELMORA_LAUNCHER_DATA_HOME="$XDG_DATA_HOME"
# The client is installed for this user: its data directory is below XDG_DATA_HOME.
[ -f "$VELMORA_HKLM" ] || printf '[SOFTWARE\\Brakstad\\Velmora]\r\ninstalled_mode=user\r\n' >"$VELMORA_HKLM"
data="$XDG_DATA_HOME/Brakstad/Velmora"
mkdir -p "$data/ovpn/config"
install -m 600 "$VELMORA_LAB_CLIENT_CONFIG" "$data/ovpn/config/velmora-lab.ovpn"
# The lab's update service (updates.velmora.lab) has a certificate of the lab authority: the
# client's application.inc names the service and that authority (UpdateServiceURL,
# UpdateServiceCAFile), as a deployment does. A fresh home gets the lab's settings file.
# A home that has its settings keeps them: the tool then writes a throw-away copy.
settings_file="$data/velmora.INI"
if [ -f "$settings_file" ]; then settings_file=$(mktemp); fi
"$build/lab/bin/velmora-lab-settings" --file "$settings_file" --client-dir "$build/bin" --serial-ports --update-ca "$VELMORA_LAB_CA"
[ "$settings_file" = "$data/velmora.INI" ] || rm -f "$settings_file"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # Xvfb picks a free display and writes its number once it accepts clients.
  displayfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 3>"$displayfile" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$displayfile" ] && break; sleep 0.1; done
  [ -s "$displayfile" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$displayfile")"
  rm -f "$displayfile"
  echo "No display: the client runs on a virtual X display (Xvfb $DISPLAY)."
fi
"$labctl" exec pc -- "$build/bin/orvaneserv" --foreground --log-dir "$home/logs" &
pids+=($!)
"$labctl" exec pc -- "$build/bin/velmora-ovpn-launcher" --instance Orvane --foreground &
pids+=($!)
# The client checks both services at start: it waits until their pid files are there (10 s).
for _ in $(seq 100); do
  [ -s "$home/run/orvaneserv.pid" ] && [ -s "$home/run/velmora-ovpn-launcher@Orvane.pid" ] && break
  sleep 0.1
done

# The lab portal's certificate is self-signed. Until the client asks the technician to trust
# it, the engine is told to accept exactly that certificate's key.
spki=$(openssl x509 -pubkey -noout -in "$VELMORA_LAB_PORTAL_CERT" | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64)
export QTWEBENGINE_CHROMIUM_FLAGS="--ignore-certificate-errors-spki-list=$spki"

# "c": the client fills in and submits the portal's login form with the account of its settings
# (the password stays in the settings file, off the command line).
args=(c)
[ -n "${VELMORA_DEMO_DEBUG_PORT:-}" ] && args+=("d:$VELMORA_DEMO_DEBUG_PORT")
echo "Starting the client in the lab's PC namespace, logged in as tech@acme; log: $home/state/velmora/velmora.log"
"$labctl" exec pc -- "$build/bin/velmora" "${args[@]}" "$@"
