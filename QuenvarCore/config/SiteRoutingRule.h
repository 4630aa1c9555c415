#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// One user site rule: a destination sent straight to the network, outside the VPN. A rule that is switched off
// stays listed and has no effect. Values are canonical (see SiteRoutingPolicy::parseRule); a host rule's value is
// stored without the "=" the input uses to ask for an exact host.
struct SiteRoutingRule {
    // Raw values are the case names.
    enum class Kind { domain, host, wildcard, ip };

    Kind kind = Kind::domain;
    std::string value;
    bool enabled = true;

    // The kind's raw value, ":" and the value; two rules with the same identity are duplicates.
    std::string id() const;

    // The Russian label of the kind the settings show under a rule.
    static std::string_view kindLabel(Kind kind, std::string_view value) noexcept;

    friend bool operator==(const SiteRoutingRule&, const SiteRoutingRule&) = default;
};

std::string_view rawValue(SiteRoutingRule::Kind kind) noexcept;
std::optional<SiteRoutingRule::Kind> siteRoutingRuleKind(std::string_view rawValue) noexcept;

// Coded as {"enabled": Boolean, "kind": raw value, "value": string}. Reading is strict: exactly these three keys
// with these types, else SiteRoutingError saved.
void to_json(nlohmann::json& json, const SiteRoutingRule& rule);
void from_json(const nlohmann::json& json, SiteRoutingRule& rule);

} // namespace quenvar
