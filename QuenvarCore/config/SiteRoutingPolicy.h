#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/config/SiteRoutingError.h"
#include "QuenvarCore/config/SiteRoutingRule.h"

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar {

class KeyValueStore;

// Reading, checking, storing and applying the user's site rules. Every operation is pure.
class SiteRoutingPolicy {
public:
    SiteRoutingPolicy() = delete;

    // The tag of the direct outbound the rules route to.
    static constexpr std::string_view directOutboundTag = "quenvar-user-direct";
    static constexpr std::size_t maximumRuleCount = 128;
    static constexpr std::size_t maximumEntryBytes = 2048;
    static constexpr std::size_t maximumListBytes = 262144;
    static constexpr std::size_t maximumSavedBytes = 131072;
    static constexpr std::string_view savedRulesKey = "directSiteRulesV1";

    // A list import stopped at one line (counted from 1); what() is the reason, the entry's error description.
    class ListError : public Error {
    public:
        ListError(int line, std::string reason);
        int line() const noexcept { return line_; }
        const std::string& reason() const noexcept { return reason_; }

    private:
        int line_;
        std::string reason_;
    };

    struct ListResult {
        std::vector<SiteRoutingRule> rules;
        int skippedDuplicates = 0;
    };

    // One typed entry as an enabled rule with a canonical value: a domain (with its subdomains when the flag is set
    // and it has two labels or more), "=host", a "*" mask, an http(s) link reduced to its host, an IP address or a
    // subnet. Names are lower-case ASCII (internationalized labels in their "xn--" form) without a trailing dot;
    // addresses are in their inet_ntop form. Throws SiteRoutingError address, network or mask.
    static SiteRoutingRule parseRule(std::string_view text, bool includeSubdomains);

    // A copy of the list unchanged, or limit (more than 128 rules), the error of a rule that does not re-parse, saved
    // (a rule that re-parses to another kind or value) or duplicate, in list order.
    static std::vector<SiteRoutingRule> validate(const std::vector<SiteRoutingRule>& rules);

    // One entry per line appended to the current rules; blank lines and "#" comments are skipped, known entries are
    // counted as skipped. Throws SiteRoutingError (limit, or the current rules' error) or ListError.
    static ListResult parseList(std::string_view text, const std::vector<SiteRoutingRule>& current,
                                bool includeSubdomains);

    // The stored form: at most 131072 bytes of a JSON array of rules that passes validate; anything else is saved.
    static std::vector<SiteRoutingRule> decodeSaved(std::string_view bytes);
    // Validates (its error is thrown) and writes the rules in the form decodeSaved reads.
    static std::string encodeForSaving(const std::vector<SiteRoutingRule>& rules);

    // The rules stored under directSiteRulesV1 as data: none stored is an empty list; a value of another type or
    // one decodeSaved refuses throws saved. Nothing is written.
    static std::vector<SiteRoutingRule> loadSaved(const KeyValueStore& defaults);
    // Validates and encodes the rules, then stores them under directSiteRulesV1; the validation error is thrown and
    // nothing is stored then.
    static void save(const std::vector<SiteRoutingRule>& rules, KeyValueStore& defaults);

    // The configuration with the enabled rules routed to a freedom outbound "quenvar-user-direct": their routing
    // rules go before the location's own, and domain sniffing (http, tls) is switched on for every inbound when a
    // name rule is on. Without an enabled rule the configuration comes back unchanged. Throws the validation
    // error, config (a part of the configuration of the wrong type, or the tag already taken) or sniffing (the
    // location restricts domain sniffing while a name rule is on).
    static nlohmann::json apply(const std::vector<SiteRoutingRule>& rules, nlohmann::json configuration);
};

} // namespace quenvar
