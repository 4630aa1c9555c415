/*
 * Picks a location's name, description and first server endpoint out of its parsed JSON document,
 * and derives from a name its emoji, its flag and its special kinds. Each reader tries its sources
 * in a fixed order and moves on when one is missing or of the wrong type, so the order of the
 * lists below decides the result. Text is cut by grapheme cluster, so a flag built from two
 * scalars counts as one character. The one lasting state is the region table, built the first time
 * locationFlag needs it.
 */
#include "QuenvarCore/config/LocationText.h"

#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/config/ConfigurationJSON.h"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quenvar {
namespace {

using nlohmann::json;

constexpr std::string_view globe = "\xF0\x9F\x8C\x90"; // U+1F310

// The Russian entries are stems, so case endings still match. Table order decides when a name
// holds several keywords: "Poland via Germany" gets DE, because "germany" stands earlier here. An
// empty code stands for the globe.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> countryKeywords = {{
    {"румын", "RO"},     {"romania", "RO"},    {"герман", "DE"},    {"germany", "DE"},
    {"польш", "PL"},     {"poland", "PL"},     {"эстон", "EE"},     {"estonia", "EE"},
    {"швец", "SE"},      {"sweden", "SE"},     {"нидерланд", "NL"}, {"netherlands", "NL"},
    {"казахстан", "KZ"}, {"kazakhstan", "KZ"}, {"сша", "US"},       {"united states", "US"},
    {"usa", "US"},       {"япони", "JP"},      {"japan", "JP"},     {"авто", ""},
    {"auto", ""},
}};

std::string firstCharacter(std::string_view text) {
    const auto clusters = unicode::graphemeClusters(text);
    return clusters.empty() ? std::string() : std::string(clusters.front());
}

// Both tests are needed: a lone regional indicator fails the count, and a two-scalar character
// such as a letter with a combining mark fails the second.
bool isFlagCharacter(std::string_view character) {
    return unicode::scalars(character).size() == 2 && !unicode::containsNonRegionalIndicator(character);
}

struct RegionName {
    std::string code;
    std::string name;
};

// Every two-letter region in the system's order, each with its Russian and then its English name, lower-cased.
const std::vector<RegionName>& regionNames() {
    // Built once, on the first call, and shared afterwards; C++ makes this initialisation
    // thread-safe, and the returned reference stays valid for later callers.
    static const std::vector<RegionName> names = [] {
        std::vector<RegionName> list;
        const icu::Locale russian("ru");
        const icu::Locale english("en");
        // ICU ends this array with a null pointer and gives no length.
        for (const char* const* code = icu::Locale::getISOCountries(); *code != nullptr; ++code) {
            const std::string region(*code);
            if (region.size() != 2) {
                continue;
            }
            const icu::Locale locale("", region.c_str());
            for (const icu::Locale* language : {&russian, &english}) {
                icu::UnicodeString display;
                locale.getDisplayCountry(*language, display);
                std::string utf8;
                display.toUTF8String(utf8);
                list.push_back({region, unicode::lowercased(utf8)});
            }
        }
        return list;
    }();
    return names;
}

} // namespace

std::string profileDisplayName(const json& document, const json& outbound, std::string_view fallback) {
    // Being non-empty is the whole test, so a "remarks" of one space wins over a proper "name".
    for (std::string_view key : {"remarks", "remark", "name", "title"}) {
        if (const std::string_view value = stringMember(document, key); !value.empty()) {
            return std::string(value);
        }
    }
    if (const json* meta = findPath(document, {"meta"}); meta != nullptr && meta->is_object()) {
        for (std::string_view key : {"name", "remarks"}) {
            if (const std::string_view value = stringMember(*meta, key); !value.empty()) {
                return std::string(value);
            }
        }
    }
    // The comparison is exact: "proxy" gives way to the fallback, while "Proxy" is returned as the
    // name.
    if (const std::string_view tag = stringMember(outbound, "tag"); !tag.empty() && tag != "proxy") {
        return std::string(tag);
    }
    return std::string(fallback);
}

std::string stripLeadingEmoji(std::string_view text) {
    const std::string_view trimmedInput = unicode::trimmed(text);
    std::string_view rest = trimmedInput;
    // Each pass removes one whole cluster and the space after it, so "⚡ 🚀 Berlin" becomes "Berlin"
    // in two passes. An emoji after the first ordinary character stays.
    while (!rest.empty()) {
        const auto clusters = unicode::graphemeClusters(rest);
        if (clusters.empty() || !unicode::containsEmojiPresentation(clusters.front())) {
            break;
        }
        rest = unicode::trimmed(rest.substr(clusters.front().size()));
    }
    return std::string(rest.empty() ? trimmedInput : rest);
}

std::string locationName(std::string_view rawName) {
    constexpr std::string_view snail = "\U0001F40C";
    std::string name = stripLeadingEmoji(rawName);
    // The search resumes at the same offset because erasing pulls the following text there, which
    // also catches adjacent snails. The trim afterwards removes the space a snail leaves at the
    // end, as in "Riga 🐌".
    for (std::size_t at = name.find(snail); at != std::string::npos; at = name.find(snail, at)) {
        name.erase(at, snail.size());
    }
    return std::string(unicode::trimmed(name));
}

// The text is not trimmed here, so a leading space or emoji gives false; pass a name that
// locationName has already reduced.
bool isAutomaticSelectionName(std::string_view name) {
    const std::string lowered = unicode::lowercased(name);
    return lowered.starts_with("\u0430\u0432\u0442\u043E") || lowered.starts_with("auto");
}

bool isAllowlistBypassName(std::string_view name) {
    const std::string lowered = unicode::lowercased(name);
    const std::string_view shown = unicode::trimmed(lowered);
    for (std::string_view phrase : {"\u043E\u0431\u0445\u043E\u0434 \u0431\u0435\u043B\u044B\u0445 "
                                    "\u0441\u043F\u0438\u0441\u043A\u043E\u0432",
                                    "whitelist bypass", "allowlist bypass"}) {
        if (shown.find(phrase) != std::string_view::npos) {
            return true;
        }
    }
    // The abbreviation must be the entire name, so "обход бс 2" does not match, while the longer
    // phrases above match anywhere in it.
    return shown == "\u043E\u0431\u0445\u043E\u0434 \u0431\u0441" || shown == "\u043E\u0431\u0445\u043E\u0434 \u0431c";
}

std::optional<std::string> leadingEmoji(std::string_view text) {
    std::string first = firstCharacter(unicode::trimmed(text));
    if (first.empty() || !unicode::containsEmojiPresentation(first)) {
        return std::nullopt;
    }
    return first;
}

std::optional<OutboundEndpoint> outboundEndpoint(const json& outbound) {
    const json* vnext = findPath(outbound, {"settings", "vnext"});
    if (vnext == nullptr || !vnext->is_array() || vnext->empty()) {
        return std::nullopt;
    }
    // The endpoint comes from the first entry, yet one entry that is not an object, wherever it
    // stands, rejects the whole list.
    for (const auto& server : *vnext) {
        if (!server.is_object()) {
            return std::nullopt;
        }
    }
    const json& first = (*vnext)[0];
    const json* address = findPath(first, {"address"});
    const json* port = findPath(first, {"port"});
    if (address == nullptr || !address->is_string() || port == nullptr || !port->is_number()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    // The unsigned case must come first, because is_number_integer is true for it as well. Its
    // limit is tested before the cast, since a value above the signed range would turn negative.
    if (port->is_number_unsigned()) {
        if (port->get<std::uint64_t>() > 65535) {
            return std::nullopt;
        }
        value = static_cast<std::int64_t>(port->get<std::uint64_t>());
    } else if (port->is_number_integer()) {
        value = port->get<std::int64_t>();
    } else {
        // Truncation comes before the range test, so 443.9 gives 443 and 65535.7 still passes. The
        // test must precede the cast, because converting a non-finite or out-of-range double to an
        // integer is undefined.
        const double number = std::trunc(port->get<double>());
        if (!std::isfinite(number) || number < 0 || number > 65535) {
            return std::nullopt;
        }
        value = static_cast<std::int64_t>(number);
    }
    if (value < 0 || value > 65535) {
        return std::nullopt;
    }
    return OutboundEndpoint{address->get<std::string>(), static_cast<std::uint16_t>(value)};
}

std::string locationFlag(std::string_view name) {
    // A flag already in the name overrides its words: "🇫🇷 Germany" keeps the French flag.
    if (std::string first = firstCharacter(unicode::trimmed(name)); !first.empty() && isFlagCharacter(first)) {
        return first;
    }
    const std::string lowered = unicode::lowercased(name);
    for (const auto& [keyword, code] : countryKeywords) {
        if (lowered.find(keyword) != std::string::npos) {
            // The result is dereferenced unchecked, so each non-empty code in countryKeywords must
            // be one flagFromCountryCode accepts.
            return code.empty() ? std::string(globe) : *unicode::flagFromCountryCode(code);
        }
    }
    for (const RegionName& region : regionNames()) {
        const std::string_view candidate = region.name;
        if (candidate.empty() || lowered.compare(0, candidate.size(), candidate) != 0) {
            continue;
        }
        // The name must end or have a space after the region: "nigeria" begins with "niger", but
        // the "i" that follows rejects it and the search goes on to Nigeria's own entry.
        const std::string_view after = std::string_view(lowered).substr(candidate.size());
        // A following space also covers the " ·" (U+00B7) that separates a city.
        if (after.empty() || after.front() == ' ') {
            if (auto flag = unicode::flagFromCountryCode(region.code)) {
                return *flag;
            }
        }
    }
    return std::string(globe);
}

std::optional<std::string> profileDescription(const json& document) {
    std::vector<const json*> candidates;
    if (const json* meta = findPath(document, {"meta"}); meta != nullptr && meta->is_object()) {
        candidates.push_back(findPath(*meta, {"serverDescription"}));
        candidates.push_back(findPath(*meta, {"description"}));
    }
    candidates.push_back(findPath(document, {"serverDescription"}));
    candidates.push_back(findPath(document, {"description"}));
    // Null pointers from findPath are expected here. A blank text is passed over for the next
    // candidate, unlike in profileDisplayName.
    for (const json* candidate : candidates) {
        if (candidate == nullptr || !candidate->is_string()) {
            continue;
        }
        const std::string_view text = unicode::trimmed(candidate->get_ref<const std::string&>());
        if (!text.empty()) {
            return std::string(text);
        }
    }
    return std::nullopt;
}

} // namespace quenvar
