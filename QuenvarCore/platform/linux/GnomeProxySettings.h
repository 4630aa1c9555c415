#pragma once

#include "QuenvarCore/platform/ConsoleUser.h"
#include "QuenvarCore/platform/NetworkProxySettings.h"
#include "QuenvarCore/platform/linux/FixedCommand.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quenvar {

// The fixed parts of every gsettings and dconf run.
struct GnomeProxyEnvironment {
    std::filesystem::path gsettings = "/usr/bin/gsettings";
    std::filesystem::path dconf = "/usr/bin/dconf";
    std::filesystem::path userRuntimeRoot = "/run/user"; // <root>/<uid>/bus is the user's session bus
    // Appended to the child's fixed environment. Only tests set it (the dconf database in a directory of theirs).
    std::vector<std::string> extraEnvironment;
};

// Users' GNOME proxy settings (org.gnome.system.proxy), one service "gnome:<uid>" per user. An apply covers the
// console user; a restore reaches the user its entry names, at the console or not. gsettings reads and dconf writes
// run as that user, on the user's own session bus, in a child of its own with a fixed environment: one read per
// user and operation, one dconf transaction per write.
//
// Mapping: "HTTPEnable", "HTTPSEnable", "FTPEnable" and "SOCKSEnable" are 1 when the mode is "manual" and that
// host is set; "ProxyAutoConfigEnable" is 1 in mode "auto" with an autoconfiguration URL, "ProxyAutoDiscoveryEnable"
// in mode "auto" without one; "SOCKSProxy" and "SOCKSPort" are the SOCKS host and port when set (non-empty, non-0),
// "HTTPProxy", "HTTPSProxy", "FTPProxy" and "ProxyAutoConfigURLString" the other hosts and the URL, and
// "GNOMEProxyMode" the mode itself. A write sets the SOCKS host and port (an absent key writes the schema's default,
// '' and 0) and the mode that the dictionary's flags mean: "manual" when a manual proxy is enabled, "auto" when
// automatic configuration is, "none" otherwise. A restore's write sets the mode as `restoredGnomeProxyMode` says.
// A service can be reached while the user's session bus exists and the schema can be read; it is then enabled and
// has a proxy protocol. A commit reads back what an apply wrote: a value that did not stay (a desktop whose GSettings
// does not read dconf) is a refusal.
class GnomeProxySettings final : public NetworkProxySettings {
public:
    static constexpr std::string_view servicePrefix = "gnome:";
    static constexpr std::string_view modeKey = "GNOMEProxyMode";

    explicit GnomeProxySettings(ConsoleUser& consoleUser, GnomeProxyEnvironment environment = {});

    // Nothing else writes these settings on the helper's behalf: the operations queue already orders its writes.
    bool lock() override { return true; }
    void unlock() override {}
    std::vector<NetworkProxyService> services() override;
    std::optional<NetworkProxyService> service(const std::string& identifier) override;
    std::optional<PropertyList::Dictionary> proxyConfiguration(const std::string& service) override;
    bool setProxyConfiguration(const std::string& service, const PropertyList::Dictionary& configuration) override;
    bool restoreProxyConfiguration(const std::string& service, const PropertyList::Dictionary& configuration,
                                   const PropertyList::Dictionary& saved) override;
    bool commitAndApply() override;
    int lastStatus() const noexcept override { return lastStatus_; }

    static std::string serviceIdentifier(uid_t uid);

private:
    struct Account;
    struct Written {
        std::string mode;
        std::optional<std::string> socksHost;
        std::optional<std::int64_t> socksPort;
    };

    // "<schema> <key>" → the value's GVariant text, for the keys the mapping reads.
    using Values = std::map<std::string, std::string>;

    std::optional<Account> account(const std::string& service);
    // The user's values, read once per operation; null when they cannot be read.
    const Values* values(const Account& user);
    std::optional<Values> readAll(const Account& user);
    static std::optional<std::string> value(const Values& values, std::string_view schema, std::string_view key);
    bool run(const Account& user, FixedCommand command, std::string* output);
    std::optional<Written> readWritten(const Values* values);
    std::optional<Written> socksTarget(const PropertyList::Dictionary& configuration);
    bool write(const std::string& service, const Account& user, Written target, bool readBack);

    ConsoleUser& consoleUser_;
    GnomeProxyEnvironment environment_;
    std::map<uid_t, Values> read_;
    std::map<std::string, Written> written_;
    int lastStatus_ = 0;
};

// The GNOME mode a restore writes, given the configuration to write (the SOCKS keys as saved, the other keys as
// they are now) and the snapshot entry. GNOME has one mode for every protocol, so the mode goes with the SOCKS keys:
// while the mode is still the session's "manual", the saved mode comes back (for an entry without one, the mode its
// saved flags mean), unless that would enable a protocol the snapshot had disabled (a host the user set meanwhile,
// or automatic configuration), which gives "none". A mode the user chose during the session stays.
std::string restoredGnomeProxyMode(const PropertyList::Dictionary& configuration,
                                   const PropertyList::Dictionary& saved);

// GVariant text as gsettings prints it, read by hand: a quoted string with its escapes, or a plain integer.
std::optional<std::string> parseGVariantString(std::string_view text);
std::optional<std::int64_t> parseGVariantInteger(std::string_view text);
// A string as GVariant text, quoted so that gsettings and dconf read exactly this text back.
std::string quoteGVariantString(std::string_view text);

} // namespace quenvar
