/*
 * Turns the session's choices into the sing-box document. The excluded applications become route
 * rules, the DNS rule is put in front of them, and the final outbound takes whatever no rule
 * matched. The filter therefore acts twice, in the direction of the application rules and in the
 * final outbound, and the two must stay opposite. Nothing is written to disk here; the caller
 * receives the text, which contains the session password.
 */
#include "helper/SingBoxConfiguration.h"

#include "helper/ConfigurationHardening.h"
#include "helper/LocalInbounds.h"

#include <filesystem>
#include <set>
#include <system_error>

namespace quenvar {
namespace {

using nlohmann::json;

constexpr std::string_view bundleSuffix = ".app";

// The metacharacters of sing-box's (RE2) expressions.
std::string escapedExpression(std::string_view text) {
    // A bundle path must match literally: "/Applications/A+B.app" becomes
    // "/Applications/A\+B\.app", otherwise "+" would repeat the "A" and "." would match any
    // character.
    std::string escaped;
    for (char c : text) {
        if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Reading a link changes nothing; a path that cannot be resolved counts only as written.
std::string resolvedPath(const std::string& path) {
    std::error_code error;
    // The weakly canonical form accepts a path whose last parts do not exist, so an application
    // that is not installed still gets a rule.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}

} // namespace

std::vector<json> singBoxApplicationRules(const std::vector<std::string>& excludedPaths, AppRoutingMode filter) {
    if (filter == AppRoutingMode::all || excludedPaths.empty()) {
        return {};
    }
    const std::string outbound = filter == AppRoutingMode::bypass ? "direct" : "xray";
    // The set drops the duplicate when a path holds no links, and its order makes the output the
    // same for any order of the input.
    std::set<std::string> paths;
    for (const std::string& path : excludedPaths) {
        paths.insert(path);
        paths.insert(resolvedPath(path));
    }
    json expressions = json::array();
    json plain = json::array();
    for (const std::string& path : paths) {
        if (endsWith(path, bundleSuffix)) {
            // The anchor and the closing slash bound the match: "/Applications/Foo.app" covers
            // "/Applications/Foo.app/Contents/MacOS/Foo" but not "/Applications/Foo.app2/x".
            expressions.push_back("^" + escapedExpression(path) + "/");
        } else {
            plain.push_back(path);
        }
    }
    std::vector<json> rules;
    if (!expressions.empty()) {
        rules.push_back({{"process_path_regex", std::move(expressions)}, {"action", "route"}, {"outbound", outbound}});
    }
    if (!plain.empty()) {
        rules.push_back({{"process_path", std::move(plain)}, {"action", "route"}, {"outbound", outbound}});
    }
    return rules;
}

std::string makeSingBoxConfiguration(std::string_view physicalInterface, std::string_view password,
                                     const std::vector<std::string>& excludedPaths, AppRoutingMode filter, int port,
                                     std::string_view tunnelInterface) {
    // sing-box takes the first route rule that matches, so DNS to the tunnel gateway stands first
    // and still goes to Xray when the asking application is on the bypass list.
    json rules = json::array({{
        {"ip_cidr", {std::string(tunnelGatewayAddress) + "/32"}},
        {"port", {53}},
        {"action", "route"},
        {"outbound", "xray"},
    }});
    for (json& rule : singBoxApplicationRules(excludedPaths, filter)) {
        rules.push_back(std::move(rule));
    }
    // With bypass a listed application goes direct and the final outbound is "xray"; with
    // onlySelected the two are swapped. The tags "xray" and "direct" must agree between the
    // outbounds and the rules.
    const json document = {
        {"log", {{"level", "warn"}}},
        {"inbounds",
         {{
             {"type", "tun"},
             {"tag", "tun-in"},
             {"interface_name", tunnelInterface},
             {"address", {"169.254.77.2/30", "fdfe:dcba:9876::1/126"}},
             {"mtu", 1500},
             {"auto_route", true},
             {"strict_route", true},
             {"stack", "gvisor"},
         }}},
        {"outbounds",
         {
             {
                 {"type", "socks"},
                 {"tag", "xray"},
                 {"server", "127.0.0.1"},
                 {"server_port", port},
                 {"version", "5"},
                 {"username", localSocksUser},
                 {"password", password},
                 {"bind_interface", loopbackInterfaceName},
             },
             {{"type", "direct"}, {"tag", "direct"}, {"bind_interface", physicalInterface}},
         }},
        {"route",
         {
             {"rules", std::move(rules)},
             {"final", filter == AppRoutingMode::onlySelected ? "direct" : "xray"},
             {"default_interface", physicalInterface},
         }},
    };
    // Throws if a string, such as an excluded path, is not valid UTF-8.
    return document.dump();
}

} // namespace quenvar
