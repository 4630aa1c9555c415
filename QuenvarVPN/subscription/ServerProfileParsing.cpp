// A subscription body as the application's locations.
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarCore/config/LocationText.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/subscription/SubscriptionParser.h"
#include "QuenvarVPN/model/ServerProfile.h"

namespace quenvar {
namespace {

// The outer body is level 0, so bodies embedded down to level 3 are read. At level 4 parseBody
// throws, and the catch in parseJSONObject then reads that element as a configuration itself.
constexpr int maximumNestingLevel = 3;
constexpr std::string_view snail = "🐌";

// The JSON reader's reading of a body: an array or an object, else none. Duplicate keys are left to the pre-scan.
std::optional<nlohmann::json> jsonContainer(std::string_view bytes) {
    // The false argument turns a syntax error into a discarded value instead of an exception.
    // Plain text and bare JSON scalars such as 42 both give none and go on to SubscriptionParser.
    nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded() || !(value.is_array() || value.is_object())) {
        return std::nullopt;
    }
    return value;
}

// The selector prefixes of the balancer tagged "location".
std::vector<std::string> locationSelectors(const nlohmann::json& configuration) {
    const auto routing = configuration.find("routing");
    if (routing == configuration.end() || !routing->is_object()) {
        return {};
    }
    const auto balancers = routing->find("balancers");
    if (balancers == routing->end() || !balancers->is_array()) {
        return {};
    }
    // The whole array is checked before any tag is read, so a non-object placed after the
    // "location" balancer also empties the result.
    for (const auto& balancer : *balancers) {
        if (!balancer.is_object()) {
            return {}; // an array of objects, else empty
        }
    }
    // The first balancer tagged "location" decides. If its selector is missing or holds a
    // non-string, the result is empty and no later balancer is tried.
    for (const auto& balancer : *balancers) {
        const auto tag = balancer.find("tag");
        if (tag == balancer.end() || !tag->is_string() || tag->get_ref<const std::string&>() != "location") {
            continue;
        }
        const auto selector = balancer.find("selector");
        if (selector == balancer.end() || !selector->is_array()) {
            return {};
        }
        std::vector<std::string> selectors;
        for (const auto& prefix : *selector) {
            if (!prefix.is_string()) {
                return {};
            }
            selectors.push_back(prefix.get<std::string>());
        }
        return selectors;
    }
    return {};
}

// Picks the outbound whose address the profile shows: the first matching stream whose tag starts
// with one of the prefixes, else the one that gave the name. The result refers into the
// configuration, which must stay alive while it is used.
const nlohmann::json& endpointOutbound(const nlohmann::json& outbounds, const nlohmann::json& nameOutbound,
                                       const std::vector<std::string>& selectors) {
    if (selectors.empty()) {
        return nameOutbound;
    }
    // Outbound order wins over prefix order: with prefixes "b", "a" and tags "a1", "b1", the
    // result is "a1". An empty prefix matches any tag.
    for (const auto& outbound : outbounds) {
        const auto tag = outbound.find("tag");
        if (!isRealityXHTTPStream(outbound) || tag == outbound.end() || !tag->is_string()) {
            continue;
        }
        const auto& text = tag->get_ref<const std::string&>();
        for (const auto& prefix : selectors) {
            if (text.starts_with(prefix)) {
                return outbound;
            }
        }
    }
    return nameOutbound;
}

} // namespace

// The size is checked before any parsing, and an empty list becomes an error, so a caller that
// gets a result has at least one profile.
std::vector<ServerProfile> ServerProfile::parseSubscription(std::string_view body) {
    if (body.size() > maximumBodyBytes) {
        throw ClientFailure(ClientFailureCode::size);
    }
    auto profiles = parseBody(body, 0);
    if (profiles.empty()) {
        throw ClientError::message("Подписка не содержит VLESS + XHTTP + REALITY JSON-конфигураций.");
    }
    return profiles;
}

std::vector<ServerProfile> ServerProfile::parseBody(std::string_view bytes, int level) {
    if (level > maximumNestingLevel) {
        throw ClientFailure(ClientFailureCode::depth);
    }
    if (const auto value = jsonContainer(bytes)) {
        // This scan needs the raw bytes, since the parsed value no longer shows that a key was
        // repeated. Its result is not used, so it can refuse a body just by throwing.
        validateJSONStructure(bytes);
        return parseJSONObject(*value, level);
    }
    std::vector<ServerProfile> profiles;
    const auto locations = SubscriptionParser::locations(bytes);
    for (std::size_t index = 0; index < locations.size(); ++index) {
        const nlohmann::json configuration = nlohmann::json::parse(locations[index].configuration, nullptr, false);
        // A location whose text is no JSON object fails the whole body, whereas one without a
        // suitable outbound is skipped below.
        if (configuration.is_discarded() || !configuration.is_object()) {
            throw ClientFailure(ClientFailureCode::format);
        }
        // The index counts skipped locations too, so fallback names keep the position in the list:
        // if the first is skipped, the second is still number 2.
        if (auto profile = fromConfiguration(configuration, index)) {
            profiles.push_back(std::move(*profile));
        }
    }
    return profiles;
}

std::vector<ServerProfile> ServerProfile::parseJSONObject(const nlohmann::json& value, int level) {
    // Each element yields at most one profile, from its embedded body if that gives any, else from
    // the element itself. Elements that are no objects are passed over but still count in the
    // index.
    const auto fromArray = [level](const nlohmann::json& array) {
        std::vector<ServerProfile> profiles;
        for (std::size_t index = 0; index < array.size(); ++index) {
            const nlohmann::json& element = array[index];
            if (!element.is_object()) {
                continue;
            }
            const auto config = element.find("config");
            if (config != element.end() && config->is_string()) {
                try {
                    auto inner = parseBody(config->get_ref<const std::string&>(), level + 1);
                    if (!inner.empty()) {
                        // Of several profiles in an embedded body, the first stands for the
                        // element and the rest are dropped.
                        profiles.push_back(std::move(inner.front()));
                        continue;
                    }
                } catch (...) {
                    // An unreadable embedded body: the element is read as a configuration itself.
                }
            }
            if (auto profile = fromConfiguration(element, index)) {
                profiles.push_back(std::move(*profile));
            }
        }
        return profiles;
    };
    if (value.is_array()) {
        return fromArray(value);
    }
    if (!value.is_object()) {
        return {};
    }
    // "servers" is tried before "configs". The first one that is an array settles the result, even
    // when it is empty; a member of another type is ignored.
    for (const char* key : {"servers", "configs"}) {
        if (const auto member = value.find(key); member != value.end() && member->is_array()) {
            return fromArray(*member);
        }
    }
    auto profile = fromConfiguration(value, 0);
    if (!profile) {
        return {};
    }
    return {std::move(*profile)};
}

std::optional<ServerProfile> ServerProfile::fromConfiguration(const nlohmann::json& configuration, std::size_t index) {
    if (!configuration.is_object()) {
        return std::nullopt;
    }
    const auto outbounds = configuration.find("outbounds");
    if (outbounds == configuration.end() || !outbounds->is_array()) {
        return std::nullopt;
    }
    // The first suitable outbound gives the name, but the loop runs on to the end because a single
    // non-object anywhere rejects the configuration. That also lets endpointOutbound treat each
    // outbound as an object.
    const nlohmann::json* nameOutbound = nullptr;
    for (const auto& outbound : *outbounds) {
        if (!outbound.is_object()) {
            return std::nullopt;
        }
        if (nameOutbound == nullptr && isRealityXHTTPStream(outbound)) {
            nameOutbound = &outbound;
        }
    }
    if (nameOutbound == nullptr) {
        return std::nullopt;
    }
    // The fallback number is one-based, so index 2 gives "Сервер 3". The raw name keeps its emoji
    // for the flag, the warning and the display emoji below.
    const std::string raw = profileDisplayName(configuration, *nameOutbound, "Сервер " + std::to_string(index + 1));
    const std::string clean = stripLeadingEmoji(raw);

    ServerProfile profile;
    try {
        // nlohmann's objects keep their keys sorted.
        profile.configData = configuration.dump(2);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt; // a string that is no UTF-8
    }
    // The address may come from another outbound than the name. When none can be read, host and
    // port keep their defaults and the profile is still returned.
    const auto endpoint =
        outboundEndpoint(endpointOutbound(*outbounds, *nameOutbound, locationSelectors(configuration)));
    if (endpoint) {
        profile.endpointHost = endpoint->host;
        profile.endpointPort = endpoint->port;
    }
    // Needs the endpoint set above. The name goes in without its leading emoji, so a change of
    // that emoji alone leaves the inputs of the identifier the same.
    profile.id = stableIdentifier(clean, profile.endpointHost, profile.endpointPort);
    profile.name = locationName(raw);
    profile.flag = locationFlag(raw);
    profile.serverDescription = profileDescription(configuration);
    // The snail counts anywhere in the raw name, not just at its start.
    if (raw.find(snail) != std::string::npos) {
        profile.speedWarning = "Возможна медленная скорость";
    }
    profile.displayEmoji = leadingEmoji(raw).value_or("🌐");
    return profile;
}

// Works on its own copy of the list and keeps the order of what remains. A list left empty by the
// filter is an error, so the result holds at least one profile.
std::vector<ServerProfile> countryLocationProfiles(std::vector<ServerProfile> profiles) {
    std::erase_if(profiles, [](const ServerProfile& profile) {
        return profile.isAutomaticSelection() || profile.isAllowlistBypass();
    });
    if (profiles.empty()) {
        throw ClientError::message(localized("ui.noCountryLocationsWereFoundRefreshYourSubscriptionOr"));
    }
    return profiles;
}

} // namespace quenvar
