/*
 * Reads and writes a user's GNOME proxy settings by running gsettings and dconf as that user,
 * converting between GVariant text and property-list dictionaries. Each operation resolves its
 * service name to an account first. Reads go through values(), which keeps each user's listing in
 * read_ until a write or a commit drops it. Writes reduce the dictionary to a Written target and
 * load it in one dconf run. An apply also leaves its target in written_, so commitAndApply() has
 * to follow it to confirm that the values stayed.
 */
#include "QuenvarCore/platform/linux/GnomeProxySettings.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/platform/linux/FixedCommand.h"

#include <cerrno>
#include <climits>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar {
namespace {

// Only proxySchema is passed to gsettings, whose recursive listing takes in the child schemas; the
// other ids pick values out of the result.
constexpr std::string_view proxySchema = "org.gnome.system.proxy";
constexpr std::string_view httpSchema = "org.gnome.system.proxy.http";
constexpr std::string_view httpsSchema = "org.gnome.system.proxy.https";
constexpr std::string_view ftpSchema = "org.gnome.system.proxy.ftp";
constexpr std::string_view socksSchema = "org.gnome.system.proxy.socks";
constexpr std::string_view proxyPath = "/system/proxy/"; // the dconf directory of proxySchema

// The protocols the manual mode serves, with their keys in a service's configuration.
struct Manual {
    std::string_view schema;
    const char* enableKey;
    const char* hostKey;
};
// modeOfFlags() and the restore check go through all four rows; proxyConfiguration() skips the
// SOCKS row, which it handles together with the port.
constexpr Manual manualKinds[] = {{httpSchema, "HTTPEnable", "HTTPProxy"},
                                  {httpsSchema, "HTTPSEnable", "HTTPSProxy"},
                                  {ftpSchema, "FTPEnable", "FTPProxy"},
                                  {socksSchema, "SOCKSEnable", "SOCKSProxy"}};

// The lead byte's high bits give the length and each later byte carries six bits, so U+20AC
// becomes E2 82 AC. Surrogates and values above 10FFFF must be refused by the caller, since
// nothing here checks for them.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A flag may be an integer or a boolean. An entry of another type is passed over, so a missing or
// oddly typed flag reads as false.
bool flag(const PropertyList::Dictionary& configuration, std::string_view key) {
    for (const PropertyList::Entry& entry : configuration) {
        if (entry.key == key) {
            if (const std::int64_t* number = entry.value.asInteger()) {
                return *number != 0;
            }
            if (const bool* value = entry.value.asBoolean()) {
                return *value;
            }
        }
    }
    return false;
}

// The first entry wins if a key is repeated. The pointer leads into the dictionary, so it must not
// outlive it.
const PropertyList* member(const PropertyList::Dictionary& configuration, std::string_view key) {
    for (const PropertyList::Entry& entry : configuration) {
        if (entry.key == key) {
            return &entry.value;
        }
    }
    return nullptr;
}

// A missing key and a value of another type both give nullopt; an empty string is still a value,
// so callers test for it themselves.
std::optional<std::string> text(const PropertyList::Dictionary& configuration, std::string_view key) {
    const PropertyList* value = member(configuration, key);
    return value != nullptr && value->asString() != nullptr ? std::optional<std::string>(*value->asString())
                                                            : std::nullopt;
}

bool isMode(std::string_view mode) {
    return mode == "none" || mode == "manual" || mode == "auto";
}

// The mode a configuration's flags mean.
std::string modeOfFlags(const PropertyList::Dictionary& configuration) {
    // Manual is tested first: with both SOCKSEnable and ProxyAutoConfigEnable set, the mode is
    // "manual".
    for (const Manual& kind : manualKinds) {
        if (flag(configuration, kind.enableKey)) {
            return "manual";
        }
    }
    if (flag(configuration, "ProxyAutoConfigEnable") || flag(configuration, "ProxyAutoDiscoveryEnable")) {
        return "auto";
    }
    return "none";
}

// Accepts only the spelling serviceIdentifier() produces, so one user cannot appear under two
// names: "gnome:1000" gives 1000, while "gnome:01000", "gnome:+5" and "gnome:" are refused.
std::optional<uid_t> uidOfService(std::string_view service) {
    if (service.substr(0, GnomeProxySettings::servicePrefix.size()) != GnomeProxySettings::servicePrefix) {
        return std::nullopt;
    }
    service.remove_prefix(GnomeProxySettings::servicePrefix.size());
    // Ten digits are enough for a 32-bit uid and cannot overflow the 64-bit sum below. A leading
    // zero is allowed only in "0" itself.
    if (service.empty() || service.size() > 10 || (service.size() > 1 && service[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : service) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // UINT32_MAX is refused along with larger values because as a uid_t it is -1, which the set-id
    // calls take as "leave unchanged". The highest uid accepted is 4294967294.
    if (value >= UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

} // namespace

// Walks the text once, undoing escapes, and succeeds only if the matching closing quote is the
// last character left after the trim. Trailing text, as in 'a'b, an unclosed quote and an unknown
// escape all give nullopt.
std::optional<std::string> parseGVariantString(std::string_view text) {
    text = trimmedAsciiEnd(text, "\n ");
    if (text.size() < 2 || (text[0] != '\'' && text[0] != '"')) {
        return std::nullopt;
    }
    // Either quote may open the text, and the other kind is then ordinary content: "it's" in
    // double quotes gives it's.
    const char quote = text[0];
    std::string out;
    std::size_t index = 1;
    while (index < text.size()) {
        char c = text[index++];
        if (c == quote) {
            return index == text.size() ? std::optional<std::string>(out) : std::nullopt;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (index == text.size()) {
            return std::nullopt;
        }
        char escape = text[index++];
        switch (escape) {
        case '\\':
        case '\'':
        case '"':
            out += escape;
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'v':
            out += '\v';
            break;
        case 'u':
        case 'U': {
            const std::size_t digits = escape == 'u' ? 4 : 8;
            // index is at most the size here, so the subtraction cannot wrap, and the check keeps
            // the digit loop inside the text.
            if (text.size() - index < digits) {
                return std::nullopt;
            }
            std::uint32_t code = 0;
            for (std::size_t digit = 0; digit < digits; ++digit) {
                int value = asciiHexValue(text[index++]);
                if (value < 0) {
                    return std::nullopt;
                }
                // Eight hex digits are exactly 32 bits, so code cannot overflow.
                code = code * 16 + static_cast<std::uint32_t>(value);
            }
            // Surrogates and values past 10FFFF have no valid UTF-8 form. Zero is refused so that
            // an escape cannot put a NUL byte into the string.
            if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                return std::nullopt;
            }
            appendUtf8(out, code);
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Takes plain decimal digits with an optional minus: "1080" gives 1080 and "-5" gives -5. A lone
// minus, a plus sign or a type prefix, as in "uint32 5", gives nullopt.
std::optional<std::int64_t> parseGVariantInteger(std::string_view text) {
    text = trimmedAsciiEnd(text, "\n ");
    bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    // Eighteen digits stay below 10^18, well inside std::int64_t, so neither the sum nor the
    // negation can overflow. The sign is already gone and does not count.
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Escaping control characters keeps the value on one line of the key file that write() builds, so
// a newline in a host cannot start another key. Bytes from 0x80 up pass unchanged, which keeps
// UTF-8 text intact.
std::string quoteGVariantString(std::string_view text) {
    std::string out = "'";
    // The unsigned type matters: as signed chars, UTF-8 bytes would compare below 0x20 and be
    // escaped one by one.
    for (unsigned char c : text) {
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            static constexpr char digits[] = "0123456789abcdef";
            // Two more digits are enough because c is at most 0x7F here; a newline, 0x0A, ends in
            // 000a.
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '\'';
    return out;
}

// Holds what run() needs to act as one user. account() fills it with copies, so it does not depend
// on the lookup buffer.
struct GnomeProxySettings::Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::filesystem::path runtimeDirectory;
};

std::string restoredGnomeProxyMode(const PropertyList::Dictionary& configuration,
                                   const PropertyList::Dictionary& saved) {
    const std::optional<std::string> current = text(configuration, GnomeProxySettings::modeKey);
    // An empty optional also differs from "manual", so a missing mode takes this branch and gives
    // "none", as does a mode outside the known three.
    if (current != "manual") {
        return current && isMode(*current) ? *current : "none";
    }
    std::optional<std::string> mode = text(saved, GnomeProxySettings::modeKey);
    // An unknown mode in the snapshot is treated like a missing one.
    if (!mode || !isMode(*mode)) {
        mode = modeOfFlags(saved);
    }
    if (*mode == "manual") {
        // In manual mode a set host is enough to enable its protocol, so the host is tested here
        // and not the current flag. If the snapshot had SOCKS on and HTTP off, and an HTTP host is
        // set now, the result is "none".
        for (const Manual& kind : manualKinds) {
            const std::optional<std::string> host = text(configuration, kind.hostKey);
            if (host && !host->empty() && !flag(saved, kind.enableKey)) {
                return "none";
            }
        }
        return "manual";
    }
    if (*mode == "auto") {
        const std::optional<std::string> url = text(configuration, "ProxyAutoConfigURLString");
        // The URL as it is now decides which kind of automatic mode would take effect, and the
        // snapshot must have had that same kind on. A snapshot with only discovery enabled gives
        // "none" when a URL is set now.
        const bool configured = url && !url->empty();
        return flag(saved, configured ? "ProxyAutoConfigEnable" : "ProxyAutoDiscoveryEnable") ? "auto" : "none";
    }
    return "none";
}

// The console user is held by reference and must outlive this object.
GnomeProxySettings::GnomeProxySettings(ConsoleUser& consoleUser, GnomeProxyEnvironment environment)
    : consoleUser_(consoleUser)
    , environment_(std::move(environment)) {}

// A uid of 1000 gives "gnome:1000", which uidOfService() turns back into 1000.
std::string GnomeProxySettings::serviceIdentifier(uid_t uid) {
    return std::string(servicePrefix) + std::to_string(uid);
}

// Looks the user up again on each call. A malformed name leaves EINVAL in lastStatus_ and a uid
// without a password entry leaves ENOENT.
std::optional<GnomeProxySettings::Account> GnomeProxySettings::account(const std::string& service) {
    std::optional<uid_t> uid = uidOfService(service);
    if (!uid) {
        lastStatus_ = EINVAL;
        return std::nullopt;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to report, hence the fallback size. The strings of the
    // entry live in this buffer, so they are copied out before it goes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int result = getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found);
    // getpwuid_r returns its error number directly, and reports an unknown uid as result 0 with a
    // null pointer.
    if (result != 0 || found == nullptr) {
        lastStatus_ = result != 0 ? result : ENOENT;
        return std::nullopt;
    }
    return Account{*uid, found->pw_gid, found->pw_name != nullptr ? found->pw_name : "",
                   found->pw_dir != nullptr ? found->pw_dir : "/", environment_.userRuntimeRoot / std::to_string(*uid)};
}

// Completes the caller's command with the user's environment and account, which is why the command
// is taken by value. A null output means the child's text is not wanted.
bool GnomeProxySettings::run(const Account& user, FixedCommand command, std::string* output) {
    const std::string runtime = user.runtimeDirectory.string();
    // The child inherits no variables, so the home directory and session bus that lead the tools
    // to this user's settings are spelled out.
    command.environment = {"PATH=/usr/bin:/bin",
                           "LC_ALL=C",
                           "HOME=" + user.home,
                           "USER=" + user.name,
                           "LOGNAME=" + user.name,
                           "XDG_RUNTIME_DIR=" + runtime,
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"};
    command.environment.insert(command.environment.end(), environment_.extraEnvironment.begin(),
                               environment_.extraEnvironment.end());
    // Changing account needs privilege, so it is requested only when the process does not already
    // run as the user.
    if (user.uid != ::geteuid()) {
        command.account = FixedCommand::Account{user.uid, user.gid};
    }
    FixedCommandResult result = runFixedCommand(command);
    if (!result.succeeded()) {
        // A failed start keeps its own errno and a time-out gives ETIMEDOUT; a non-zero exit
        // status or death by a signal gives EIO.
        lastStatus_ = !result.started ? result.errorNumber : result.timedOut ? ETIMEDOUT : EIO;
        return false;
    }
    if (output != nullptr) {
        *output = std::move(result.output);
    }
    return true;
}

std::optional<GnomeProxySettings::Values> GnomeProxySettings::readAll(const Account& user) {
    // One run for every key of the proxy schemas: a gsettings run costs a process start and a bus round trip.
    FixedCommand command;
    command.executable = environment_.gsettings;
    command.arguments = {"list-recursively", std::string(proxySchema)};
    std::string output;
    if (!run(user, std::move(command), &output)) {
        return std::nullopt;
    }
    Values values;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string_view line = std::string_view(output).substr(start, end - start);
        // For a last line without a newline this passes the end of the output, which stops the
        // loop.
        start = end + 1;
        // "<schema> <key> <value>": schema ids and key names hold no space; the value is GVariant text.
        const std::size_t first = line.find(' ');
        // A missing first space is handed on as npos, because npos + 1 would wrap to 0 and search
        // from the start. In "org.gnome.system.proxy mode 'none'" the spaces are at 22 and 27, so
        // the key is the four characters from 23 and the value starts at 28.
        const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view schema = line.substr(0, first);
        const std::string_view key = line.substr(first + 1, second - first - 1);
        // Only what the mapping reads is kept (the schemas also hold an HTTP password).
        const bool wanted =
            key == "host" || key == "port" || (schema == proxySchema && (key == "mode" || key == "autoconfig-url"));
        if (wanted) {
            // Everything after the second space is the value, so spaces inside a quoted value
            // survive.
            values[std::string(schema) + " " + std::string(key)] = std::string(line.substr(second + 1));
        }
    }
    return values;
}

// Caches only a listing that holds a mode, so a failed read is tried again on the next call. The
// pointer leads into read_ and dies when write() or commitAndApply() erases the user's entry.
const GnomeProxySettings::Values* GnomeProxySettings::values(const Account& user) {
    auto found = read_.find(user.uid);
    if (found == read_.end()) {
        std::optional<Values> read = readAll(user);
        if (!read || !value(*read, proxySchema, "mode")) {
            // A failed run has already stored its code; EIO covers a run that succeeded but listed
            // no mode.
            if (lastStatus_ == 0) {
                lastStatus_ = EIO;
            }
            return nullptr;
        }
        found = read_.emplace(user.uid, std::move(*read)).first;
    }
    return &found->second;
}

// The lookup key must be joined exactly as in readAll(). The result is still GVariant text, so a
// host comes back with its quotes.
std::optional<std::string> GnomeProxySettings::value(const Values& values, std::string_view schema,
                                                     std::string_view key) {
    const auto found = values.find(std::string(schema) + " " + std::string(key));
    if (found == values.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Lists at most one service, that of the console user, and none when nobody is at the console.
std::vector<NetworkProxyService> GnomeProxySettings::services() {
    const std::optional<uid_t> uid = consoleUser_.consoleUserId();
    if (!uid) {
        return {};
    }
    std::optional<NetworkProxyService> found = service(serviceIdentifier(*uid));
    return found ? std::vector<NetworkProxyService>{*found} : std::vector<NetworkProxyService>{};
}

// Only a malformed name gives nullopt; a user who cannot be reached at present still gets an
// entry, with its flags false.
std::optional<NetworkProxyService> GnomeProxySettings::service(const std::string& identifier) {
    if (!uidOfService(identifier)) {
        return std::nullopt;
    }
    // A user without an account entry or a session bus now may have both later: the entry waits.
    NetworkProxyService found{identifier, false, false, false};
    std::optional<Account> user = account(identifier);
    struct stat info {};
    // Testing for the bus first avoids starting a child for a user with no session. A successful
    // read stays in read_ for a following proxyConfiguration().
    if (user && ::stat((user->runtimeDirectory / "bus").c_str(), &info) == 0 && values(*user) != nullptr) {
        found.enabled = found.hasProxyProtocol = found.reachable = true;
    }
    return found;
}

// Extracts just the three values a write sets, in the form commitAndApply() compares. A null
// argument stands for a failed read and is accepted.
std::optional<GnomeProxySettings::Written> GnomeProxySettings::readWritten(const Values* values) {
    std::optional<std::string> mode, host;
    std::optional<std::int64_t> port;
    std::optional<std::string> text;
    // Each step stores and tests at once, and the first missing or unparsable value ends the
    // chain. Past this check mode, host and port are all set.
    if (values == nullptr || !(text = value(*values, proxySchema, "mode")) || !(mode = parseGVariantString(*text)) ||
        !(text = value(*values, socksSchema, "host")) || !(host = parseGVariantString(*text)) ||
        !(text = value(*values, socksSchema, "port")) || !(port = parseGVariantInteger(*text))) {
        if (lastStatus_ == 0) {
            lastStatus_ = EIO;
        }
        return std::nullopt;
    }
    Written current{*mode, std::nullopt, std::nullopt};
    // An empty host and port 0 are what write() stores for absent values. Turning them back into
    // nullopt makes such a target compare equal when it is read back.
    if (!host->empty()) {
        current.socksHost = *host;
    }
    if (*port != 0) {
        current.socksPort = *port;
    }
    return current;
}

// Builds the whole dictionary or nothing: one missing or unparsable value among those it needs
// fails the call.
std::optional<PropertyList::Dictionary> GnomeProxySettings::proxyConfiguration(const std::string& service) {
    std::optional<Account> user = account(service);
    if (!user) {
        return std::nullopt;
    }
    const Values* values = this->values(*user);
    std::optional<Written> current = readWritten(values);
    // Null values never give a result above, so the map can be dereferenced from here on.
    if (!current) {
        return std::nullopt;
    }
    const bool manual = current->mode == "manual";
    const bool automatic = current->mode == "auto";
    PropertyList::Dictionary configuration;
    auto setFlag = [&](const char* key, bool value) {
        configuration.push_back({key, PropertyList::integer(value ? 1 : 0)});
    };
    for (const Manual& kind : manualKinds) {
        // readWritten() has already parsed the SOCKS host, which is added after the loop with its
        // port.
        if (kind.schema == socksSchema) {
            continue;
        }
        std::optional<std::string> text = value(*values, kind.schema, "host");
        std::optional<std::string> host = text ? parseGVariantString(*text) : std::nullopt;
        if (!host) {
            return std::nullopt;
        }
        // The host is reported even when the mode leaves it unused: in mode "auto" with an HTTP
        // host set, HTTPEnable is 0 and HTTPProxy is still present. restoredGnomeProxyMode()
        // relies on seeing such hosts.
        setFlag(kind.enableKey, manual && !host->empty());
        if (!host->empty()) {
            configuration.push_back({kind.hostKey, PropertyList::string(*host)});
        }
    }
    setFlag("SOCKSEnable", manual && current->socksHost.has_value());
    if (current->socksHost) {
        configuration.push_back({"SOCKSProxy", PropertyList::string(*current->socksHost)});
    }
    if (current->socksPort) {
        configuration.push_back({"SOCKSPort", PropertyList::integer(*current->socksPort)});
    }
    std::optional<std::string> text = value(*values, proxySchema, "autoconfig-url");
    std::optional<std::string> url = text ? parseGVariantString(*text) : std::nullopt;
    if (!url) {
        return std::nullopt;
    }
    // At most one of the two is 1, since they split mode "auto" by whether the URL is empty.
    setFlag("ProxyAutoConfigEnable", automatic && !url->empty());
    setFlag("ProxyAutoDiscoveryEnable", automatic && url->empty());
    if (!url->empty()) {
        configuration.push_back({"ProxyAutoConfigURLString", PropertyList::string(*url)});
    }
    configuration.push_back({std::string(modeKey), PropertyList::string(current->mode)});
    return configuration;
}

// An empty host, port 0 or a value of the wrong type counts as absent. The mode is left empty, and
// the caller must set it before write().
std::optional<GnomeProxySettings::Written>
GnomeProxySettings::socksTarget(const PropertyList::Dictionary& configuration) {
    Written target;
    const PropertyList* host = member(configuration, "SOCKSProxy");
    if (host != nullptr && host->asString() != nullptr && !host->asString()->empty()) {
        target.socksHost = *host->asString();
    }
    const PropertyList* port = member(configuration, "SOCKSPort");
    if (port != nullptr && port->asInteger() != nullptr && *port->asInteger() != 0) {
        // A port out of range, such as 70000, fails the whole operation before a command runs,
        // instead of falling back to the default.
        if (*port->asInteger() < 0 || *port->asInteger() > 65535) {
            lastStatus_ = EINVAL;
            return std::nullopt;
        }
        target.socksPort = *port->asInteger();
    }
    return target;
}

// The sections are relative to proxyPath. Mode "manual" with host "localhost" and port 1080 gives
// mode='manual' under [/], then host='localhost' and port=1080 under [socks]. readBack says
// whether commitAndApply() is to check the result.
bool GnomeProxySettings::write(const std::string& service, const Account& user, Written target, bool readBack) {
    // One dconf transaction for the mode and both SOCKS keys: the desktop never sees a half-written setting. dconf
    // load cannot reset a key, so an absent one gets the schema's default.
    std::string keys = "[/]\nmode=" + quoteGVariantString(target.mode) +
                       "\n\n[socks]\nhost=" + quoteGVariantString(target.socksHost.value_or("")) +
                       "\nport=" + std::to_string(target.socksPort.value_or(0)) + "\n";
    FixedCommand command;
    command.executable = environment_.dconf;
    command.arguments = {"load", std::string(proxyPath)};
    command.standardInput = std::move(keys);
    // Dropped before the run, because a load that times out may still have changed the settings.
    read_.erase(user.uid);
    if (!run(user, std::move(command), nullptr)) {
        return false;
    }
    if (readBack) {
        // Recorded only after dconf accepted the load; a second write to the same service replaces
        // the first target.
        written_[service] = std::move(target);
    }
    return true;
}

// The mode comes from the flags alone; a GNOMEProxyMode entry in the dictionary is not consulted.
// True means that dconf took the values, not yet that gsettings reads them back.
bool GnomeProxySettings::setProxyConfiguration(const std::string& service,
                                               const PropertyList::Dictionary& configuration) {
    std::optional<Account> user = account(service);
    std::optional<Written> target = user ? socksTarget(configuration) : std::nullopt;
    if (!target) {
        return false;
    }
    target->mode = modeOfFlags(configuration);
    return write(service, *user, std::move(*target), true);
}

// configuration supplies the SOCKS keys to write, and together with saved it decides the mode.
bool GnomeProxySettings::restoreProxyConfiguration(const std::string& service,
                                                   const PropertyList::Dictionary& configuration,
                                                   const PropertyList::Dictionary& saved) {
    std::optional<Account> user = account(service);
    std::optional<Written> target = user ? socksTarget(configuration) : std::nullopt;
    if (!target) {
        return false;
    }
    target->mode = restoredGnomeProxyMode(configuration, saved);
    // Taken on dconf's answer: the apply before it read its own write back through gsettings, so what dconf stores
    // is what this desktop reads; a refused or locked key fails the load itself.
    return write(service, *user, std::move(*target), false);
}

// Checks each target against a fresh read and stops at the first that differs. With nothing
// pending it succeeds without starting a child.
bool GnomeProxySettings::commitAndApply() {
    std::map<std::string, Written> pending = std::move(written_);
    // A moved-from map has no specified content, so it is emptied explicitly. Targets are gone
    // even if the check fails, and the next commit starts afresh.
    written_.clear();
    for (const auto& [service, target] : pending) {
        std::optional<Account> user = account(service);
        std::optional<Written> current;
        if (user) {
            // Values may have been cached again since the write, and only a new gsettings run
            // shows what stayed.
            read_.erase(user->uid);
            current = readWritten(values(*user));
        }
        // Two empty optionals compare equal, so a target without a SOCKS host matches a desktop
        // that reports an empty one.
        if (!current || current->mode != target.mode || current->socksHost != target.socksHost ||
            current->socksPort != target.socksPort) {
            if (lastStatus_ == 0) {
                lastStatus_ = EIO;
            }
            return false;
        }
    }
    return true;
}

} // namespace quenvar
