# Installs the helper from the verified copy of the bundle this script belongs to. The bootstrap runs it as root from
# its private stage, so nothing here reads outside that copy but the system's own programs and directories.
set -Eeuo pipefail
umask 022
if [[ ! -d /run/systemd/system ]]; then
    echo "Системный компонент Quenvar VPN работает как служба systemd, а systemd в этой системе не запущен." >&2
    exit 1
fi
bundle="$(cd -P -- "$(/usr/bin/dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)"
[[ "$bundle" == /tmp/quenvar-helper-bootstrap.*/QuenvarVPN ]]
tools=/usr/local/libexec/org.quenvar.vpn
unit=/etc/systemd/system/org.quenvar.vpn.helper.service

# Written beside the target and renamed over it: a running helper's file is never written in place.
place() {
    local source="$1" target="$2" mode="$3"
    /usr/bin/install -o root -g root -m "$mode" -T -- "$source" "$target.new"
    /bin/mv -f -T -- "$target.new" "$target"
}

/bin/mkdir -p -- /usr/local/libexec
[[ ! -L "$tools" ]]
/bin/mkdir -p -- "$tools"
/bin/chown root:root -- "$tools"
/bin/chmod 0755 -- "$tools"
for name in QuenvarVPNHelper QuenvarProtectedRuntime xray sing-box; do
    if [[ -f "$bundle/helper/$name" ]]; then
        place "$bundle/helper/$name" "$tools/$name" 0755
    fi
done
if [[ -f "$bundle/helper/QuenvarProtectedRuntime.sig" ]]; then
    place "$bundle/helper/QuenvarProtectedRuntime.sig" "$tools/QuenvarProtectedRuntime.sig" 0644
fi
cdhash="$(/usr/bin/sha256sum -- "$bundle/QuenvarVPN" | /usr/bin/cut -c1-40)"
printf '%s\n' "$cdhash" >"$tools/client.cdhash.new"
/bin/chmod 0644 -- "$tools/client.cdhash.new"
/bin/mv -f -T -- "$tools/client.cdhash.new" "$tools/client.cdhash"
place "$bundle/resources/org.quenvar.vpn.helper.service" "$unit" 0644
/usr/bin/systemctl daemon-reload
/usr/bin/systemctl enable org.quenvar.vpn.helper.service
/usr/bin/systemctl restart org.quenvar.vpn.helper.service
