// Site-rule entries, pasted lists and stored data are outside input: none may crash the reader, and whatever is
// accepted must read back as itself, store and load unchanged, and apply to a configuration.
#include "QuenvarCore/config/SiteRoutingPolicy.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using quenvar::SiteRoutingError;
using quenvar::SiteRoutingPolicy;
using quenvar::SiteRoutingRule;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Accepted rules are trusted from here on, so any error below is a fault of the reader.
void checkAccepted(const std::vector<SiteRoutingRule>& rules) noexcept {
    for (const auto& rule : rules) {
        const auto again = SiteRoutingPolicy::parseRule(rule.value, rule.kind == SiteRoutingRule::Kind::domain);
        require(again.kind == rule.kind && again.value == rule.value);
    }
    require(SiteRoutingPolicy::decodeSaved(SiteRoutingPolicy::encodeForSaving(rules)) == rules);
    const bool anyEnabled = std::any_of(rules.begin(), rules.end(), [](const auto& rule) { return rule.enabled; });
    static const nlohmann::json configuration = nlohmann::json::parse(R"({"inbounds": [{"protocol": "tun"}]})");
    const auto applied = SiteRoutingPolicy::apply(rules, configuration);
    require(applied.contains("outbounds") == anyEnabled);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t mode = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool includeSubdomains = (mode & 0x10) != 0;
    try {
        switch (mode % 3) {
        case 0: {
            const SiteRoutingRule rule = SiteRoutingPolicy::parseRule(text, includeSubdomains);
            require(rule.enabled);
            checkAccepted({rule});
            break;
        }
        case 1: {
            const std::vector<SiteRoutingRule> current = {{SiteRoutingRule::Kind::domain, "example.com", false}};
            const auto result = SiteRoutingPolicy::parseList(text, current, includeSubdomains);
            require(result.rules.size() <= SiteRoutingPolicy::maximumRuleCount && result.rules.front() == current[0]);
            checkAccepted(result.rules);
            break;
        }
        default:
            checkAccepted(SiteRoutingPolicy::decodeSaved(text));
            break;
        }
    } catch (const SiteRoutingError&) {
    } catch (const SiteRoutingPolicy::ListError&) {
    }
    return 0;
}
