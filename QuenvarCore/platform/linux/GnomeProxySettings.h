#pragma once

#include "QuenvarCore/platform/NetworkProxySettings.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quenvar {

// The owner of the active session on seat0 (sd-login); absent when the seat has none.
std::optional<uid_t> seatConsoleUser();

// The fixed parts of every gsettings run.
struct GnomeProxyEnvironment {
    std::filesystem::path gsettings = "/usr/bin/gsettings";
    std::filesystem::path userRuntimeRoot = "/run/user"; // <root>/<uid>/bus is the user's session bus
    // Appended to the child's fixed environment. Only tests set it (the keyfile backend in a directory of theirs).
    std::vector<std::string> extraEnvironment;
};

// The console user's GNOME proxy settings (org.gnome.system.proxy) as one service "gnome:<uid>". gsettings runs as
// that user, on the user's session bus, in a child of its own with a fixed environment.
//
// Mapping: "HTTPEnable", "HTTPSEnable", "FTPEnable" and "SOCKSEnable" are 1 when the mode is "manual" and that
// host is set; "ProxyAutoConfigEnable" is 1 in mode "auto" with an autoconfiguration URL, "ProxyAutoDiscoveryEnable"
// in mode "auto" without one; "SOCKSProxy" and "SOCKSPort" are the SOCKS host and port when set (non-empty, non-0).
// A write sets the SOCKS host and port (an absent key resets it) and the mode that the dictionary's flags mean:
// "manual" when a manual proxy is enabled, "auto" when automatic configuration is, "none" otherwise. The service is
// enabled while the user's session bus exists and has a proxy protocol while the schema can be read. A commit reads
// every written service back: a value that did not stay (a memory-only backend) is a refusal.
class GnomeProxySettings final : public NetworkProxySettings {
public:
    using ConsoleUser = std::function<std::optional<uid_t>()>;
    static constexpr std::string_view servicePrefix = "gnome:";

    explicit GnomeProxySettings(ConsoleUser consoleUser = seatConsoleUser, GnomeProxyEnvironment environment = {});

    // Nothing else writes these settings on the helper's behalf: the operations queue already orders its writes.
    bool lock() override { return true; }
    void unlock() override {}
    std::vector<NetworkProxyService> services() override;
    std::optional<PropertyList::Dictionary> proxyConfiguration(const std::string& service) override;
    bool setProxyConfiguration(const std::string& service, const PropertyList::Dictionary& configuration) override;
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
    std::optional<Values> readAll(const Account& user);
    static std::optional<std::string> value(const Values& values, std::string_view schema, std::string_view key);
    bool set(const Account& user, std::string_view schema, std::string_view key, const std::string& value);
    bool reset(const Account& user, std::string_view schema, std::string_view key);
    bool run(const Account& user, std::vector<std::string> arguments, std::string* output);
    std::optional<Written> readWritten(const std::optional<Values>& values);

    ConsoleUser consoleUser_;
    GnomeProxyEnvironment environment_;
    std::map<std::string, Written> written_;
    int lastStatus_ = 0;
};

// GVariant text as gsettings prints it, read by hand: a quoted string with its escapes, or a plain integer.
std::optional<std::string> parseGVariantString(std::string_view text);
std::optional<std::int64_t> parseGVariantInteger(std::string_view text);
// A string as GVariant text, quoted so that gsettings reads exactly this text back.
std::string quoteGVariantString(std::string_view text);

} // namespace quenvar
