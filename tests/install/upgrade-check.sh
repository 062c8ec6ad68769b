#!/usr/bin/env bash
# The documented install and upgrade, end to end (run by .ci/run after the tests):
#   1. scripts/install into a temporary folder (the build of this checkout);
#   2. the site's own settings (ports other than the defaults, both plug-ins), a TLS folder;
#   3. the server started from the installed folder, as the service user, and a POS order
#      sent to the site's port;
#   4. a new commit (in a temporary clone) built and installed by scripts/install --from
#      while the server runs: the running server keeps serving;
#   5. the server restarted as the documents say: it runs the new build, with the site's
#      settings, ports, TLS folder and received documents.
# As root the installer makes a service user of its own for the check (removed at the end);
# otherwise the installation is the current user's. No systemctl is run (the unit goes to
# the temporary folder). Usage: tests/install/upgrade-check.sh
set -euo pipefail

repo="$(cd "$(dirname "$0")/../.." && pwd)"
started_at=$SECONDS
work="$(mktemp -d "${TMPDIR:-/tmp}/korva-upgrade-check.XXXXXX")"
chmod 0755 "$work"
prefix="$work/opt/korva"
units="$work/units"
made_user=""
if [ "$(id -u)" -eq 0 ]; then
  user="korva-check-$$"
  made_user="$user"
else
  user="$(id -un)"
fi
server_pid=""

cleanup() {
  local status=$?
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$made_user" ] && id -u "$made_user" >/dev/null 2>&1; then
    userdel "$made_user" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ]; then
    echo "upgrade check: FAILED; the server's last standard error and main log:" >&2
    tail -n 20 "$work"/stderr-*.txt "$prefix"/Logs/frmMain_*.log >&2 2>/dev/null || true
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

fail() { echo "upgrade check: $*" >&2; exit 1; }
step() { echo "upgrade check: $*"; }

# Waits up to 30 s for the command to succeed.
wait_for() {
  local deadline=$((SECONDS + 30))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# Free TCP ports, below the kernel's ephemeral range (no client connection takes them
# before the server binds them).
free_ports() {
  python3 - "$1" <<'PY'
import random, socket, sys
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
chosen = set()
while len(chosen) < int(sys.argv[1]):
    port = random.randrange(20000, max(low, 20001))
    try:
        with socket.socket() as s:
            s.bind(("0.0.0.0", port))
        chosen.add(port)
    except OSError:
        pass
print(" ".join(map(str, chosen)))
PY
}

accepting() { python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1" 2>/dev/null; }

# Sends an NP6 order of workstation 1 with OrderSeqNo $2 to port $1; true when acknowledged.
send_order() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
port, seq = int(sys.argv[1]), sys.argv[2]
payload = ('<?xml version="1.0" encoding="UTF-8"?><eCOCsaleInfo><Header OrderSeqNo="%s" '
           'OrderState="2" WorkStation_Id="1" PODType="DT"/><Order><Item Cod="1001" Qty="1" '
           'Level="0" Price="5.50" TotalPrice="5.50" Name="Big Menu" Type="Product"/></Order>'
           '</eCOCsaleInfo>' % seq).encode("cp1252")
checksum = 0
for byte in payload:
    checksum ^= byte
frame = b"__NEWPOS" + bytes([2, checksum]) + b"%08X" % len(payload) + payload
with socket.create_connection(("127.0.0.1", port), 5) as s:
    s.settimeout(5)
    s.sendall(frame)
    sys.exit(0 if s.recv(1) == b"\x06" else 1)
PY
}

# True when the display port $1 serves workstation 1's order with OrderSeqNo $2.
display_shows() {
  curl -sf "http://127.0.0.1:$1/rest/order/getorderbyws/1" | grep -q "OrderSeqNo=\"$2\""
}

starts() { cat "$prefix"/Logs/frmMain_*.log 2>/dev/null | grep -c "KorvaServer started\." || true; }
copies() { find "$prefix/Data/NP6" -name '*.xml' 2>/dev/null | wc -l; }
# For wait_for, which runs its command again and again.
starts_reach() { [ "$(starts)" -ge "$1" ]; }
copies_reach() { [ "$(copies)" -ge "$1" ]; }
stamp_of() { readelf -p .korva_stamp "$1" | awk '/\[ *0\]/ { print $NF }'; }
# What the site owns: every file of Config/ and ssl/ but the two the server writes itself at
# each start (the defaults file and the display plug-in's template).
site_files() {
  (cd "$prefix" && find Config ssl -type f ! -name settings_default.xml ! -name CODPluginConfig_template.xml -print0 |
    sort -z | xargs -0 sha256sum)
}

run_count=0
start_server() {
  run_count=$((run_count + 1))
  local expected=$(($(starts) + 1))
  # As the service runs it: the service user, from /, the program of the installed folder.
  if [ -n "$made_user" ]; then
    (cd / && exec setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- \
      "$prefix/KorvaServer" -autostart) 2>"$work/stderr-$run_count.txt" >/dev/null &
  else
    (cd / && exec "$prefix/KorvaServer" -autostart) 2>"$work/stderr-$run_count.txt" >/dev/null &
  fi
  server_pid=$!
  wait_for starts_reach "$expected" || fail "the server did not start"
  for port in $pos_port $soap_port $display_port $tillgate_port; do
    wait_for accepting "$port" || fail "nothing listens on the site's port $port"
  done
  if grep -q "not loaded\|incomplete" "$work/stderr-$run_count.txt"; then
    fail "the start was not complete: $(cat "$work/stderr-$run_count.txt")"
  fi
}

stop_server() {
  kill -TERM "$server_pid"
  local code=0
  wait "$server_pid" || code=$?
  server_pid=""
  [ "$code" -eq 0 ] || fail "the server ended with exit code $code"
}

# ---- 1. install ----
step "installing $(git -C "$repo" rev-parse --short=12 HEAD) into $prefix as $user"
"$repo/scripts/install" --prefix "$prefix" --user "$user" --unit-dir "$units" >"$work/install-1.txt" 2>&1 ||
  { cat "$work/install-1.txt" >&2; fail "the installation failed"; }
cmp -s "$repo/Config/settings.xml" "$prefix/Config/settings.xml" || fail "the shipped settings were not installed"
grep -qx "ExecStart=$prefix/KorvaServer -autostart" "$units/korva.service" || fail "the unit starts no $prefix/KorvaServer"
grep -qx "User=$user" "$units/korva.service" || fail "the unit does not run as $user"
# The unit docs/operations.md shows is the one written, for /opt/korva and korva.
sed "s|$prefix|/opt/korva|; s|=$user\$|=korva|" "$units/korva.service" | grep -v '^# ' |
  diff -u - <(awk '/^# \/etc\/systemd\/system\/korva.service/ { unit = 1; next } /^```$/ { unit = 0 } unit' \
    "$repo/docs/operations.md" | grep -v '^# ') || fail "the unit in docs/operations.md is not the one installed"
for path in "$prefix" "$prefix/KorvaServer" "$prefix/Config" "$prefix/Data" "$prefix/Logs" "$prefix/Plugins"/*.so; do
  [ "$(stat -c %U "$path")" = "$user" ] || fail "$path does not belong to $user"
done
old_stamp="$(stamp_of "$prefix/KorvaServer")"

# ---- 2. the site's settings ----
read -r pos_port soap_port display_port tillgate_port <<<"$(free_ports 4)"
cat >"$prefix/Config/settings.xml" <<XML
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<!-- The site's own settings: lane 2 of the test restaurant. -->
<Configurations>
	<Configuration Type="OrderAdapter">
		<Section Name="NP6Adapter">
			<Parameter Name="ListeningPort" Value="$pos_port" />
			<Parameter Name="ListenerType" Value="1" />
		</Section>
	</Configuration>
	<Configuration Type="SensorManager">
		<Section Name="SoapSensors">
			<Parameter Name="ListeningPort" Value="$soap_port" />
		</Section>
	</Configuration>
	<Configuration Type="PluginsAdapter">
		<Section Name="Plugins">
			<ParamGroup Name="CODPlugin">
				<Parameter Name="ListeningPort" Value="$display_port" />
			</ParamGroup>
			<ParamGroup Name="RestPOSPlugin">
				<Parameter Name="Enabled" Value="1" />
				<Parameter Name="ListeningPort" Value="$tillgate_port" />
			</ParamGroup>
		</Section>
	</Configuration>
</Configurations>
XML
mkdir -p "$prefix/ssl/cert" "$prefix/ssl/private"
echo "the site's certificate" >"$prefix/ssl/cert/servercert.crt"
echo "the site's key" >"$prefix/ssl/private/serverkey.key"
[ -z "$made_user" ] || chown -R "$user:" "$prefix/ssl" "$prefix/Config/settings.xml"
cp "$prefix/Config/settings.xml" "$work/site-settings.xml"

# ---- 3. the installed server takes a POS order ----
start_server
send_order "$pos_port" 5001 || fail "the POS order was not acknowledged"
wait_for display_shows "$display_port" 5001 || fail "the display port does not show the order"
wait_for copies_reach 1 || fail "no copy of the order in Data/"
site_before="$(site_files)"
wait_for test -f "$prefix/Data/coredata.db3" || fail "no core database in Data/"
database_inode="$(stat -c %i "$prefix/Data/coredata.db3")"
settings_inode="$(stat -c %i "$prefix/Config/settings.xml")"
module_inodes="$(stat -c %i "$prefix"/Plugins/*.so)"
step "server $server_pid serves on POS $pos_port, SOAP $soap_port, display $display_port, TillGate $tillgate_port"

# ---- 4. upgrade to a new commit while the server runs ----
clone="$work/clone"
git -c advice.detachedHead=false clone -q "$repo" "$clone"
git -C "$clone" -c user.name="Upgrade check" -c user.email="upgrade-check@korva.invalid" \
  commit -q --allow-empty -m "A new commit to upgrade to"
step "building $(git -C "$clone" rev-parse --short=12 HEAD)"
if ! { cmake -S "$clone" -B "$clone/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DKORVA_TESTS=OFF -DKORVA_BENCH=OFF &&
       cmake --build "$clone/build" --target KorvaServer ScreenFeed TillGate; } >"$work/build.txt" 2>&1; then
  cat "$work/build.txt" >&2
  fail "the new commit did not build"
fi
step "upgrading to it while the server runs"
"$repo/scripts/install" --from "$clone/build/korva" --prefix "$prefix" --user "$user" --unit-dir "$units" >"$work/install-2.txt" 2>&1 ||
  { cat "$work/install-2.txt" >&2; fail "the upgrade failed"; }
new_stamp="$(stamp_of "$prefix/KorvaServer")"
[ "$new_stamp" != "$old_stamp" ] || fail "the upgrade left the build stamp $old_stamp"
kill -0 "$server_pid" 2>/dev/null || fail "the running server ended during the upgrade"
[[ "$(readlink "/proc/$server_pid/exe")" == *" (deleted)" ]] ||
  fail "the running program's file was not replaced by a new file"
[ "$(stat -c %i "$prefix"/Plugins/*.so)" != "$module_inodes" ] || fail "the modules were written in place"
[ "$(site_files)" = "$site_before" ] || fail "the upgrade changed the site's Config/ or ssl/"
[ "$(stat -c %i "$prefix/Config/settings.xml")" = "$settings_inode" ] || fail "the upgrade replaced settings.xml"
grep -q "kept the site's Config/settings.xml" "$work/install-2.txt" || fail "the upgrade did not say it kept settings.xml"
send_order "$pos_port" 5002 || fail "the running server did not acknowledge an order after the upgrade"
wait_for display_shows "$display_port" 5002 || fail "the running server's display port stopped serving"

# ---- 5. restart: the new build with the site's settings, ports and data ----
stop_server
start_server
cmp -s "$work/site-settings.xml" "$prefix/Config/settings.xml" || fail "the site's settings changed"
[ "$(site_files)" = "$site_before" ] || fail "the site's Config/ or ssl/ changed"
wait_for copies_reach 2 || fail "the orders' copies in Data/ are gone"
[ "$(stat -c %i "$prefix/Data/coredata.db3")" = "$database_inode" ] || fail "the core database was replaced"
send_order "$pos_port" 5003 || fail "the new server did not acknowledge an order"
wait_for display_shows "$display_port" 5003 || fail "the new server's display port does not show the order"
[ "$(stamp_of "$prefix/Plugins/ScreenFeed.so")" = "$new_stamp" ] || fail "the modules are not of the new build"
stop_server
step "passed in $((SECONDS - started_at)) s: $old_stamp upgraded to $new_stamp"
