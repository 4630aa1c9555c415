#pragma once

#include "QuenvarCore/platform/SystemDNSStore.h"
#include "QuenvarCore/platform/linux/LinuxDNSPaths.h"

#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The session DNS where no per-link resolver runs: /etc/resolv.conf becomes "nameserver 127.0.0.1" under a lease
// marker, and an nftables table of our own (made and dropped in-process through libnftables, one batch each)
// redirects UDP and TCP port 53 on 127.0.0.1 to the session's port. Before
// anything changes, a 0600 lease record keeps the previous resolv.conf, so that the next helper start-up can put it
// back and drop the table after a crash (`recoverResolvConfLease`).
class ResolvConfDNSStore final : public SystemDNSStore {
public:
    static constexpr std::string_view tableName = "quenvar_session_dns";
    static constexpr std::string_view markerPrefix = "# quenvar-session-dns ";

    explicit ResolvConfDNSStore(LinuxDNSPaths paths)
        : paths_(std::move(paths)) {}

    // Taken when resolv.conf already carries a lease marker, a lease record exists or the table is there.
    bool hasValue(const SessionDNSKey& key) override;
    bool addTemporaryValue(const SessionDNSKey& key) override;
    // resolv.conf is exactly this lease's text and the table is in place.
    bool holdsSessionValue(const SessionDNSKey& key) override;
    void removeValue(const SessionDNSKey& key) override;
    // Puts the saved resolv.conf back while it is still this lease's text, drops the table and the record.
    void endSession(const SessionDNSKey& key) override;
    int lastStatus() const noexcept override { return lastStatus_; }

    // The resolv.conf of a lease: the marker line with the lease identifier, then the one name server.
    static std::string leasedResolvConf(std::string_view identifier);
    // The table that redirects port 53 on 127.0.0.1 to the session's DNS port, created only when absent.
    static std::string redirectRuleset();

private:
    friend bool recoverResolvConfLease(const LinuxDNSPaths& paths);

    bool tableExists();
    void endFor(std::string_view identifier);

    LinuxDNSPaths paths_;
    int lastStatus_ = 0;
};

// The start-up half of the lease after a crash: with a lease record, the saved resolv.conf comes back (while the
// file still carries that lease's text), the table goes and the record is removed. False when something of it
// could not be done; the record then stays for the next start-up. True without a record.
bool recoverResolvConfLease(const LinuxDNSPaths& paths);

} // namespace quenvar
