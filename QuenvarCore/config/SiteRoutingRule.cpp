/*
 * Turns a site rule into its identity, settings label and JSON object, and reads that object back.
 * The names in rawValue tie these together: id and to_json write them, and siteRoutingRuleKind,
 * which from_json calls, searches them in reverse. Changing one alters rule identities and makes
 * objects stored under the old name unreadable.
 */
#include "QuenvarCore/config/SiteRoutingRule.h"

#include "QuenvarCore/config/SiteRoutingError.h"

namespace quenvar {

std::string SiteRoutingRule::id() const {
    std::string identity(rawValue(kind));
    identity += ':';
    identity += value;
    return identity;
}

std::string_view SiteRoutingRule::kindLabel(Kind kind, std::string_view value) noexcept {
    switch (kind) {
    case Kind::domain:
        return "Домен и поддомены";
    case Kind::host:
        return "Только этот адрес";
    case Kind::wildcard:
        return "Маска домена";
    case Kind::ip:
        return value.find('/') != std::string_view::npos ? "Подсеть" : "IP-адрес";
    }
    return {};
}

std::string_view rawValue(SiteRoutingRule::Kind kind) noexcept {
    switch (kind) {
    case SiteRoutingRule::Kind::domain:
        return "domain";
    case SiteRoutingRule::Kind::host:
        return "host";
    case SiteRoutingRule::Kind::wildcard:
        return "wildcard";
    case SiteRoutingRule::Kind::ip:
        return "ip";
    }
    return {};
}

std::optional<SiteRoutingRule::Kind> siteRoutingRuleKind(std::string_view rawValue) noexcept {
    // A new kind must join this list too, or its name is written but refused on reading.
    for (auto kind : {SiteRoutingRule::Kind::domain, SiteRoutingRule::Kind::host, SiteRoutingRule::Kind::wildcard,
                      SiteRoutingRule::Kind::ip}) {
        if (quenvar::rawValue(kind) == rawValue) {
            return kind;
        }
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, const SiteRoutingRule& rule) {
    json = nlohmann::json{{"kind", rawValue(rule.kind)}, {"value", rule.value}, {"enabled", rule.enabled}};
}

void from_json(const nlohmann::json& json, SiteRoutingRule& rule) {
    // Three members in total plus the three lookups below leave no room for an extra key.
    if (!json.is_object() || json.size() != 3) {
        throw SiteRoutingError(SiteRoutingError::Code::saved);
    }
    const auto kind = json.find("kind");
    const auto value = json.find("value");
    const auto enabled = json.find("enabled");
    if (kind == json.end() || value == json.end() || enabled == json.end() || !kind->is_string() ||
        !value->is_string() || !enabled->is_boolean()) {
        throw SiteRoutingError(SiteRoutingError::Code::saved);
    }
    const auto parsedKind = siteRoutingRuleKind(kind->get_ref<const std::string&>());
    if (!parsedKind) {
        throw SiteRoutingError(SiteRoutingError::Code::saved);
    }
    // Assigned only after the checks have passed, so a refused object leaves the rule as it was.
    rule.kind = *parsedKind;
    rule.value = value->get<std::string>();
    rule.enabled = enabled->get<bool>();
}

} // namespace quenvar
