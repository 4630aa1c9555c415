/*
 * Supplies the standard resolver paths and system bus address, placing only the lease record under
 * the helper's state directory.
 */
#include "QuenvarCore/platform/linux/LinuxDNSPaths.h"

namespace quenvar {

LinuxDNSPaths LinuxDNSPaths::standard(const SystemPaths& helper) {
    return {"/etc/resolv.conf",
            {"/run/systemd/resolve/stub-resolv.conf", "/usr/lib/systemd/resolv.conf"},
            helper.helperStateDirectory / "session-dns.lease",
            "unix:path=/run/dbus/system_bus_socket"};
}

} // namespace quenvar
