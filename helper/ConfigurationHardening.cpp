/*
 * Checks and edits the JSON configuration of the VPN core before it is run. One step refuses DNS
 * servers that lead back to the local resolver and routes the tunnel's DNS to an outbound of its
 * own, another adds a password-protected SOCKS inbound for the health check, and a third adds
 * backup DNS servers. The third copies the routing rule made by the second, so it has to come
 * after it. Each step finishes its checks before its first edit. The overloads taking bytes parse,
 * call the overload on the document and serialize again.
 */
#include "helper/ConfigurationHardening.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/config/ConfigurationJSON.h"
#include "QuenvarCore/config/RuntimeConfiguration.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

namespace quenvar {
namespace {

using nlohmann::json;

constexpr std::string_view missingDNSMessage =
    "В подписке не задан DNS для VPN. Обновите подписку и повторите подключение.";
constexpr std::string_view invalidServerMessage = "Некорректный DNS-сервер в подписке. Обновите подписку.";
constexpr std::string_view loopMessage = "DNS подписки обращается к системному DNS. Нужна подписка с явными "
                                         "DNS-серверами, чтобы избежать зацикливания.";
constexpr std::string_view conflictMessage = "Подписка конфликтует с внутренним DNS приложения. Обновите подписку.";
constexpr std::string_view invalidRulesMessage = "Некорректные правила DNS в подписке.";
constexpr std::string_view healthMessage = "Не удалось подготовить защищённую проверку VPN.";

// These two errors have no text of their own; this is the generic one that names the domain and code.
SystemError backupDNSError(int code) {
    // Code 3 stands for a document without the needed shape or health rule, code 4 for one that
    // already uses the backup tag.
    return SystemError(errorDomain::dns, code,
                       "The operation couldn’t be completed. (" + std::string(errorDomain::dns) + " error " +
                           std::to_string(code) + ".)");
}

// An empty array passes; callers that need at least one entry test for that themselves.
bool isArrayOfObjects(const json& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_object(); });
}

// Null stands for an absent member and counts as false. The number 1 counts as true, also when
// written 1.0, but the string "true" does not.
bool isTrue(const json* value) {
    return value != nullptr && ((value->is_boolean() && value->get<bool>()) || (value->is_number() && *value == 1));
}

bool containsWhiteSpace(std::string_view text) {
    while (!text.empty()) {
        const unicode::DecodedScalar scalar = unicode::decodeFirst(text);
        // A scalar is white space when trimming it alone leaves nothing, so this test agrees with
        // unicode::trimmed on what white space is. Malformed bytes are stepped over and do not
        // count.
        if (scalar.wellFormed && unicode::trimmed(text.substr(0, scalar.length)).empty()) {
            return true;
        }
        text.remove_prefix(scalar.length);
    }
    return false;
}

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// True for empty text as well: "host:" passes as a host with an empty port, and decimalDottedQuad
// has to test for an empty part itself.
bool isDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isAsciiDigit);
}

// The hosts the core may read in "scheme://[userinfo@]host[:port][/...]", brackets of an IPv6 literal kept; none
// when the text is not such a URL. An unbracketed authority with several colons is split at the last one, as the
// core splits it, and is also read whole, as an address without a port. Hand-written: outside text never meets a
// regular expression.
std::optional<std::vector<std::string_view>> urlHosts(std::string_view text) {
    const auto colon = text.find(':');
    // A colon at position 0 would mean an empty scheme. Once "//" is found after the colon, the
    // text is long enough for the cut at colon + 3 below.
    if (colon == std::string_view::npos || colon == 0 || text.substr(colon + 1, 2) != "//") {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < colon; ++index) {
        if (!isSchemeCharacter(text[index], index == 0)) {
            return std::nullopt;
        }
    }
    std::string_view authority = text.substr(colon + 3);
    // The path, query and fragment go before the search for @, so an @ in a path is not taken for
    // the end of the user info.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !isDigits(rest.substr(1)))) {
            return std::nullopt;
        }
        // The views returned here and below point into the caller's text, which must outlive them.
        return std::vector<std::string_view>{authority.substr(0, close + 1)};
    }
    const auto portColon = authority.rfind(':');
    if (portColon == std::string_view::npos) {
        return std::vector<std::string_view>{authority};
    }
    std::vector<std::string_view> hosts;
    if (isDigits(authority.substr(portColon + 1))) {
        hosts.push_back(authority.substr(0, portColon));
    }
    if (authority.find(':') != portColon) {
        hosts.push_back(authority);
    }
    // Reached by text such as "host:abc", with one colon and no numeric port after it.
    if (hosts.empty()) {
        return std::nullopt;
    }
    return hosts;
}

// The hosts a DNS server address may name: lower case, without the brackets of an IPv6 literal.
std::vector<std::string> dnsServerHosts(const std::string& address) {
    const std::string url = address.find("://") != std::string::npos ? address : "dns://" + address;
    std::vector<std::string_view> readings;
    if (const std::optional<std::vector<std::string_view>> parsed = urlHosts(url)) {
        std::copy_if(parsed->begin(), parsed->end(), std::back_inserter(readings),
                     [](std::string_view host) { return !host.empty(); });
    }
    // An address that cannot be split is still judged, as a whole, instead of passing unchecked.
    if (readings.empty()) {
        readings.push_back(address);
    }
    std::vector<std::string> hosts;
    for (const std::string_view reading : readings) {
        const std::string host = asciiLowercased(reading);
        // Brackets are stripped from both ends, so "[::1]" becomes "::1". A host of brackets alone
        // becomes empty, where the end position could not be computed.
        const auto first = host.find_first_not_of("[]");
        hosts.push_back(first == std::string::npos ? std::string()
                                                   : host.substr(first, host.find_last_not_of("[]") - first + 1));
    }
    return hosts;
}

bool isLocalIPv4(const std::uint8_t* address) {
    const bool loopback = address[0] == 127;
    const bool unspecified = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
    const bool tunnel = address[0] == 169 && address[1] == 254 && address[2] == 77;
    return loopback || unspecified || tunnel;
}

// Four decimal parts of any length, leading zeros read as decimal, as parsers that do not take them for octal do.
std::optional<std::array<std::uint8_t, 4>> decimalDottedQuad(std::string_view text) {
    std::array<std::uint8_t, 4> address{};
    std::size_t index = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // The index is tested before the write below, so a fifth part is refused instead of being
        // stored past the end of the array.
        if (index == address.size() || part.empty() || !isDigits(part)) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (const char digit : part) {
            value = value * 10 + static_cast<unsigned>(digit - '0');
            // Tested after every digit, so a very long part stops the loop well before the value
            // could overflow, while any number of leading zeros is accepted.
            if (value > 255) {
                return std::nullopt;
            }
        }
        address[index++] = static_cast<std::uint8_t>(value);
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    // Shortened forms such as "127.1" are not read here; inet_aton takes them in
    // isLocalAddressLiteral.
    if (index != address.size()) {
        return std::nullopt;
    }
    return address;
}

// Every spelling of a loopback, unspecified or tunnel address the core or the system's resolver would read as one,
// not only the usual ones: inet_aton's octal, hexadecimal and shortened forms, and dotted parts with leading zeros
// read as decimal.
bool isLocalAddressLiteral(std::string literal) {
    if (literal.find(':') != std::string::npos) {
        literal = literal.substr(0, literal.find('%')); // a zone does not change where the address leads
        in6_addr v6{};
        if (::inet_pton(AF_INET6, literal.c_str(), &v6) != 1) {
            return false;
        }
        // An IPv4-mapped address is judged by its last four bytes, so "::ffff:7f00:1" counts as
        // 127.0.0.1.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            return isLocalIPv4(v6.s6_addr + 12);
        }
        return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
    }
    if (const std::optional<std::array<std::uint8_t, 4>> decimal = decimalDottedQuad(literal);
        decimal && isLocalIPv4(decimal->data())) {
        return true;
    }
    in_addr v4{};
    if (::inet_aton(literal.c_str(), &v4) == 0) {
        return false;
    }
    // s_addr is in network order, so its first byte in memory is the first part of the address on
    // any machine.
    return isLocalIPv4(reinterpret_cast<const std::uint8_t*>(&v4.s_addr));
}

// localhost and every name under it, and the loopback names of Debian's /etc/hosts, whatever the letter case and
// with or without the root's dot: the system's resolver answers them with a loopback address itself.
bool isLoopbackName(std::string_view host) {
    while (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    for (const std::string_view name : {"localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"}) {
        // The character before the suffix must be a dot: "a.localhost" matches, "notlocalhost"
        // does not. The comparison is exact, so the host must already be in lower case, as
        // dnsServerHosts returns it.
        if (host == name ||
            (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

bool leadsToLocalResolver(const std::string& host) {
    if (isLoopbackName(host) || host == "::1") {
        return true;
    }
    for (std::string_view prefix : {"127.", "::ffff:127.", "169.254.77."}) {
        if (host.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return isLocalAddressLiteral(host);
}

// A server is either a string or an object with an "address" string. Any other value is left in
// `address` as it is and fails the string test.
void checkServer(const json& server) {
    const json* address = &server;
    if (server.is_object()) {
        auto member = server.find("address");
        address = member != server.end() ? &*member : nullptr;
    }
    if (address == nullptr || !address->is_string() || address->get_ref<const std::string&>().empty() ||
        containsWhiteSpace(address->get_ref<const std::string&>())) {
        throw dnsConfigurationError(std::string(invalidServerMessage));
    }
    const std::vector<std::string> hosts = dnsServerHosts(address->get<std::string>());
    // One local reading is enough to refuse the server, since it is not known here which reading
    // the core will take.
    if (std::any_of(hosts.begin(), hosts.end(), leadsToLocalResolver)) {
        throw dnsConfigurationError(std::string(loopMessage));
    }
}

// Accepts the two forms a tag member can have, one string or an array of strings. An array holding
// anything else does not count as naming a tag.
bool namesTag(const json& member, std::string_view tag) {
    if (member.is_string()) {
        return member.get_ref<const std::string&>() == tag;
    }
    return member.is_array() &&
           std::all_of(member.begin(), member.end(), [](const json& e) { return e.is_string(); }) &&
           std::any_of(member.begin(), member.end(), [&](const json& e) { return e == tag; });
}

// Searches the whole tree, but compares the tag only with members under the given keys, so the
// same text in a remark or an address is no match.
template <std::size_t count>
bool containsTagUnder(const json& value, std::string_view tag, const std::array<std::string_view, count>& keys) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (std::find(keys.begin(), keys.end(), key) != keys.end() && namesTag(member, tag)) {
                return true;
            }
        }
        return std::any_of(value.begin(), value.end(),
                           [&](const json& member) { return containsTagUnder(member, tag, keys); });
    }
    if (value.is_array()) {
        return std::any_of(value.begin(), value.end(),
                           [&](const json& element) { return containsTagUnder(element, tag, keys); });
    }
    return false;
}

// The rules array of the document's routing, created when absent.
json& routingRules(json& document) {
    // Whatever is not an object, or not an array for the rules, is replaced by an empty one.
    // Callers therefore check the shape first, so that nothing of the subscription is discarded
    // here.
    json& routing = document["routing"];
    if (!routing.is_object()) {
        routing = json::object();
    }
    json& rules = routing["rules"];
    if (!rules.is_array()) {
        rules = json::array();
    }
    return rules;
}

// Routing takes the first rule that matches, so an added rule has to stand before the
// subscription's own, which could otherwise claim its traffic.
void insertFront(json& rules, json rule) {
    rules.insert(rules.begin(), std::move(rule));
}

void checkHealthCredentials(std::string_view password, int port) {
    // Sizes are in bytes, which equal characters here because only ASCII letters, digits and
    // hyphens are admitted. Both ends of each range are allowed.
    if (port < 1024 || port > 65535 || password.size() < 32 || password.size() > 128 || hasUnsafeCharacter(password)) {
        throw healthCheckError();
    }
}

} // namespace

SystemError dnsConfigurationError(std::string message) {
    return SystemError(errorDomain::dns, 1, std::move(message));
}

SystemError healthCheckError() {
    return SystemError(errorDomain::health, 1, std::string(healthMessage));
}

bool hasUnsafeCharacter(std::string_view text) noexcept {
    // A list of what is allowed, so control characters, quotes and every byte of a non-ASCII
    // character count as unsafe.
    return std::any_of(text.begin(), text.end(), [](char c) {
        return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    });
}

bool containsSystemDNSTag(const json& value) {
    static constexpr std::array<std::string_view, 4> keys = {"tag", "inboundTag", "outboundTag", "balancerTag"};
    return containsTagUnder(value, systemDNSTag, keys);
}

bool containsHealthTag(const json& value) {
    // Only the keys that can name an inbound are searched, because the health tag is used for an
    // inbound; the DNS tag names an outbound and is looked for under more keys.
    static constexpr std::array<std::string_view, 2> keys = {"tag", "inboundTag"};
    return containsTagUnder(value, healthTag, keys);
}

// Stricter than the two searches above: any string value equal to the tag counts, whatever key it
// stands under. Key names themselves are not compared.
bool containsBackupDNSTag(const json& value) {
    if (value.is_string()) {
        return value.get_ref<const std::string&>() == backupDNSTag;
    }
    if (value.is_structured()) {
        return std::any_of(value.begin(), value.end(), [](const json& e) { return containsBackupDNSTag(e); });
    }
    return false;
}

void checkSubscriptionDNS(const json& document) {
    const json* dns = findPath(document, {"dns"});
    const json* servers = dns != nullptr ? findPath(*dns, {"servers"}) : nullptr;
    const json* outbounds = findPath(document, {"outbounds"});
    const json* routing = findPath(document, {"routing"});
    // The null tests come before the dereferences they guard. An empty dns object or server list
    // is refused with the same message as a missing one.
    if (!document.is_object() || dns == nullptr || !dns->is_object() || dns->empty() || servers == nullptr ||
        !servers->is_array() || servers->empty() || outbounds == nullptr || !isArrayOfObjects(*outbounds) ||
        (routing != nullptr && !routing->is_object())) {
        throw dnsConfigurationError(std::string(missingDNSMessage));
    }
    for (const auto& server : *servers) {
        checkServer(server);
    }
    // A tag already in use would make the added outbound ambiguous. It also means a document that
    // has been hardened once is refused the second time.
    if (containsSystemDNSTag(document)) {
        throw dnsConfigurationError(std::string(conflictMessage));
    }
    if (const json* rules = routing != nullptr ? findPath(*routing, {"rules"}) : nullptr;
        rules != nullptr && !isArrayOfObjects(*rules)) {
        throw dnsConfigurationError(std::string(invalidRulesMessage));
    }
}

void hardenSubscriptionDNS(json& document) {
    // Must come first: the edits below index into outbounds and routing without testing them
    // again.
    checkSubscriptionDNS(document);
    document["outbounds"].push_back({{"protocol", "dns"}, {"tag", systemDNSTag}, {"settings", json::object()}});
    // Sends DNS queries that arrive from the tunnel for its gateway address to the outbound just
    // added, over both UDP and TCP. The inner braces around a single value make a JSON array of
    // one element.
    insertFront(routingRules(document), {
                                            {"type", "field"},
                                            {"inboundTag", {tunnelInboundTag}},
                                            {"ip", {std::string(tunnelGatewayAddress) + "/32"}},
                                            {"port", "53"},
                                            {"network", "tcp,udp"},
                                            {"outboundTag", systemDNSTag},
                                        });
}

// Malformed JSON leaves as the parser's own exception. The output is compact with its keys sorted,
// so it differs from the input bytes even where the content is the same.
std::string hardenSubscriptionDNS(std::string_view bytes) {
    json document = json::parse(bytes);
    hardenSubscriptionDNS(document);
    return document.dump();
}

void addHealthInbound(json& document, std::string_view password, int port) {
    checkHealthCredentials(password, port);
    const json* inbounds = findPath(document, {"inbounds"});
    const json* outbounds = findPath(document, {"outbounds"});
    if (!document.is_object() || document.empty() || inbounds == nullptr || !isArrayOfObjects(*inbounds) ||
        outbounds == nullptr || !isArrayOfObjects(*outbounds) || outbounds->empty()) {
        throw healthCheckError();
    }
    json& outboundList = document["outbounds"];
    const auto vless = std::find_if(outboundList.begin(), outboundList.end(),
                                    [](const json& outbound) { return stringMember(outbound, "protocol") == "vless"; });
    // The first VLESS outbound is needed below as the fallback target. Refusing a tag already
    // present also stops a second health inbound from being added.
    if (vless == outboundList.end() || containsHealthTag(document)) {
        throw healthCheckError();
    }
    const json* routing = findPath(document, {"routing"});
    if (routing != nullptr) {
        const json* rules = findPath(*routing, {"rules"});
        const json* balancers = findPath(*routing, {"balancers"});
        if (!routing->is_object() || (rules != nullptr && !isArrayOfObjects(*rules)) ||
            (balancers != nullptr && !isArrayOfObjects(*balancers))) {
            throw healthCheckError();
        }
    }

    // The target is sought in order: the primary proxy's tag, then the first VLESS outbound's own
    // tag, then a generated one. An empty tag counts as none, as a rule could not refer to it.
    std::optional<std::string> target = RuntimeConfiguration::primaryProxyTag(document);
    if (!target) {
        if (const json* tag = findPath(*vless, {"tag"}); tag != nullptr && tag->is_string()) {
            target = tag->get<std::string>();
        }
    }
    if (!target || target->empty()) {
        std::set<std::string> tags;
        for (const auto& outbound : outboundList) {
            if (const json* tag = findPath(outbound, {"tag"}); tag != nullptr && tag->is_string()) {
                tags.insert(tag->get<std::string>());
            }
        }
        std::string candidate(generatedProxyTag);
        // Appends "-1" until the name is free, so a taken name x gives x-1 and then x-1-1. Each
        // candidate is longer than the last and the set is finite, so the loop ends.
        while (tags.count(candidate) != 0) {
            candidate += "-1";
        }
        (*vless)["tag"] = candidate;
        target = candidate;
    }

    json rule = {{"type", "field"}, {"inboundTag", {healthTag}}};
    std::set<std::string> balancerTags;
    if (const json* balancers = findPath(document, {"routing", "balancers"}); balancers != nullptr) {
        for (const auto& balancer : *balancers) {
            balancerTags.insert(std::string(stringMember(balancer, "tag")));
        }
    }
    // A balancer is preferred to a single outbound, and "location" to "Super_Balancer", so the
    // rule gets exactly one kind of target.
    if (balancerTags.count("location") != 0) {
        rule["balancerTag"] = "location";
    } else if (balancerTags.count("Super_Balancer") != 0) {
        rule["balancerTag"] = "Super_Balancer";
    } else {
        rule["outboundTag"] = *target;
    }
    insertFront(routingRules(document), std::move(rule));

    // Listens on loopback only and demands the password. Its tag equals the one in the rule above,
    // which is what ties the inbound to its route. The nested braces of "accounts" give an array
    // holding one object.
    document["inbounds"].push_back({
        {"tag", healthTag},
        {"protocol", "socks"},
        {"listen", "127.0.0.1"},
        {"port", port},
        {"settings",
         {{"udp", false},
          {"auth", "password"},
          {"accounts", {{{"user", healthTag}, {"pass", std::string(password)}}}}}},
    });
}

std::string addHealthInbound(std::string_view bytes, std::string_view password, int port) {
    // Before the parse: a bad password or port is refused as such whatever the bytes.
    checkHealthCredentials(password, port);
    json document = json::parse(bytes);
    addHealthInbound(document, password, port);
    return document.dump();
}

// Returns false, with the document untouched, when fallback is disabled, and throws when the
// document is unfit.
bool addBackupDNSServers(json& document) {
    const json* servers = findPath(document, {"dns", "servers"});
    const json* rules = findPath(document, {"routing", "rules"});
    if (!document.is_object() || servers == nullptr || !servers->is_array() || rules == nullptr ||
        !isArrayOfObjects(*rules)) {
        throw backupDNSError(3);
    }
    // Looks for a rule whose inboundTag is an array of the health tag alone, the form
    // addHealthInbound writes.
    const auto healthRule = std::find_if(rules->begin(), rules->end(), [](const json& rule) {
        const json* inboundTag = findPath(rule, {"inboundTag"});
        return inboundTag != nullptr && inboundTag->is_array() && inboundTag->size() == 1 &&
               (*inboundTag)[0] == healthTag;
    });
    if (healthRule == rules->end()) {
        throw backupDNSError(3);
    }
    const json& dns = document.at("dns");
    // With fallback disabled the core would not turn to the added servers as a backup. This is
    // tested before the tag conflict, so such a document returns false even if it contains the
    // backup tag.
    if (isTrue(findPath(dns, {"disableFallback"})) || isTrue(findPath(dns, {"disableFallbackIfMatch"}))) {
        return false;
    }
    if (containsBackupDNSTag(document)) {
        throw backupDNSError(4);
    }

    // Copied before the insertion, which invalidates the iterator. The copy keeps the outbound or
    // balancer, so queries of the backup servers take the same route as the health check.
    json backupRule = *healthRule;
    backupRule["inboundTag"] = {backupDNSTag};
    insertFront(document["routing"]["rules"], std::move(backupRule));
    // Appended after the subscription's servers, which keep their place in the order. All share
    // one tag, so the single rule above covers them.
    for (std::string_view url : backupDNSURLs) {
        document["dns"]["servers"].push_back(
            {{"address", url}, {"tag", backupDNSTag}, {"timeoutMs", backupDNSTimeoutMs}});
    }
    return true;
}

std::string addBackupDNSServers(std::string_view bytes) {
    json document = json::parse(bytes);
    if (!addBackupDNSServers(document)) {
        // Returns the input bytes themselves, so an unchanged configuration is not reformatted.
        return std::string(bytes);
    }
    return document.dump();
}

} // namespace quenvar
