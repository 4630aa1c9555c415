#include "QuenvarCore/subscription/LocationCatalog.h"

#include "QuenvarCore/base/Unicode.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar {

namespace {

using nlohmann::json;

[[noreturn]] void refuse(LocationCatalogProblem problem, std::string_view where) {
    throw LocationCatalogError(problem, where);
}

// TODO(json): replace with the shared strict reader once it is on this branch. Until then nlohmann's parser
// with a callback that refuses duplicate keys and deep nesting.
json readStrictJSON(std::string_view document) {
    if (document.size() > LocationCatalog::maxDocumentBytes) {
        refuse(LocationCatalogProblem::size, "document");
    }
    // One entry per open container: the keys seen so far for an object, none for an array.
    std::vector<std::optional<std::set<std::string>>> open;
    json::parser_callback_t callback = [&open](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            if (static_cast<std::size_t>(depth) + 1 > LocationCatalog::maxDepth) {
                refuse(LocationCatalogProblem::depth, "document");
            }
            if (event == json::parse_event_t::object_start) {
                open.emplace_back(std::set<std::string>{});
            } else {
                open.emplace_back(std::nullopt);
            }
            break;
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!open.empty()) {
                open.pop_back();
            }
            break;
        case json::parse_event_t::key:
            if (!open.empty() && open.back() && !open.back()->insert(parsed.get<std::string>()).second) {
                refuse(LocationCatalogProblem::duplicateKey, parsed.get<std::string>());
            }
            break;
        case json::parse_event_t::value:
            break;
        }
        return true;
    };
    try {
        return json::parse(document.begin(), document.end(), callback);
    } catch (const json::exception&) {
        refuse(LocationCatalogProblem::syntax, "document");
    }
}

std::string member(std::string_view where, std::string_view key) {
    std::string path(where);
    if (!path.empty()) {
        path += '.';
    }
    path += key;
    return path;
}

std::string element(std::string_view where, std::size_t index) {
    return std::string(where) + "[" + std::to_string(index) + "]";
}

// The object must have exactly these keys.
const json& exactObject(const json& value, std::string_view where, std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) {
        refuse(LocationCatalogProblem::type, where);
    }
    for (std::string_view key : keys) {
        if (!value.contains(key)) {
            refuse(LocationCatalogProblem::keys, member(where, key));
        }
    }
    if (value.size() != keys.size()) {
        for (const auto& [key, ignored] : value.items()) {
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                refuse(LocationCatalogProblem::keys, member(where, key));
            }
        }
    }
    return value;
}

const json& arrayOf(const json& value, std::string_view where, std::size_t maxCount) {
    if (!value.is_array()) {
        refuse(LocationCatalogProblem::type, where);
    }
    if (value.size() > maxCount) {
        refuse(LocationCatalogProblem::count, where);
    }
    return value;
}

bool hasControlCharacter(std::string_view text) {
    for (char32_t scalar : unicode::scalars(text)) {
        if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) {
            return true;
        }
    }
    return false;
}

std::string text(const json& value, std::string_view where) {
    if (!value.is_string()) {
        refuse(LocationCatalogProblem::type, where);
    }
    const auto& held = value.get_ref<const std::string&>();
    if (held.empty() || held.size() > LocationCatalog::maxTextBytes || hasControlCharacter(held)) {
        refuse(LocationCatalogProblem::length, where);
    }
    return held;
}

std::string countryCodeText(const json& value, std::string_view where) {
    std::string code = text(value, where);
    if (code.size() != 2 || code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z') {
        refuse(LocationCatalogProblem::value, where);
    }
    return code;
}

double coordinate(const json& value, std::string_view where, double limit) {
    // Booleans are not numbers here; nlohmann keeps them apart already.
    if (!value.is_number()) {
        refuse(LocationCatalogProblem::type, where);
    }
    double number = value.get<double>();
    if (!std::isfinite(number) || number < -limit || number > limit) {
        refuse(LocationCatalogProblem::value, where);
    }
    return number;
}

// How names compare: canonical composition and lower-casing, whatever form the text came in.
std::string comparable(std::string_view name) {
    return unicode::nfc(unicode::lowercased(unicode::nfc(name)));
}

bool isRussian(std::string_view language) {
    return language == "ru";
}

// The length of a leading flag (two regional indicators), 0 when there is none.
std::size_t flagLength(std::string_view label) {
    std::size_t offset = 0;
    for (int letter = 0; letter < 2; ++letter) {
        unicode::DecodedScalar scalar = unicode::decodeFirst(label.substr(offset));
        if (!scalar.wellFormed || !unicode::isRegionalIndicator(scalar.value)) {
            return 0;
        }
        offset += scalar.length;
    }
    return offset;
}

constexpr std::string_view labelSeparator = " · ";

// A name in another normal form may be longer than the stored one; anything longer than this cannot match.
constexpr std::size_t maxLookupBytes = LocationCatalog::maxTextBytes * 4;

} // namespace

std::string_view rawValue(LocationCatalogProblem problem) noexcept {
    switch (problem) {
    case LocationCatalogProblem::size:
        return "size";
    case LocationCatalogProblem::syntax:
        return "syntax";
    case LocationCatalogProblem::depth:
        return "depth";
    case LocationCatalogProblem::duplicateKey:
        return "duplicateKey";
    case LocationCatalogProblem::format:
        return "format";
    case LocationCatalogProblem::keys:
        return "keys";
    case LocationCatalogProblem::type:
        return "type";
    case LocationCatalogProblem::count:
        return "count";
    case LocationCatalogProblem::length:
        return "length";
    case LocationCatalogProblem::value:
        return "value";
    }
    return "unknown";
}

LocationCatalogError::LocationCatalogError(LocationCatalogProblem problem, std::string_view where)
    : Error("location catalog refused: " + std::string(rawValue(problem)) + " at " + std::string(where))
    , problem_(problem) {}

LocationCatalog LocationCatalog::parse(std::string_view document) {
    const json root = readStrictJSON(document);
    exactObject(root, "", {"format", "countries", "entries", "labels"});
    if (!root["format"].is_string()) {
        refuse(LocationCatalogProblem::type, "format");
    }
    if (root["format"].get_ref<const std::string&>() != formatName) {
        refuse(LocationCatalogProblem::format, "format");
    }

    LocationCatalog catalog;
    const json& countries = arrayOf(root["countries"], "countries", maxCountries);
    catalog.countries_.reserve(countries.size());
    for (std::size_t index = 0; index < countries.size(); ++index) {
        const std::string where = element("countries", index);
        const json& object = exactObject(countries[index], where, {"code", "ru", "en"});
        Country country{
            .code = countryCodeText(object["code"], member(where, "code")),
            .russianName = text(object["ru"], member(where, "ru")),
            .englishName = text(object["en"], member(where, "en")),
        };
        if (!catalog.countryByCode_.emplace(country.code, index).second) {
            refuse(LocationCatalogProblem::value, member(where, "code"));
        }
        catalog.countries_.push_back(std::move(country));
    }

    const json& entries = arrayOf(root["entries"], "entries", maxEntries);
    catalog.entries_.reserve(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const std::string where = element("entries", index);
        const json& object =
            exactObject(entries[index], where,
                        {"countryCode", "city", "englishCity", "aliases", "latitude", "longitude", "precision"});
        Entry entry;
        entry.countryCode = countryCodeText(object["countryCode"], member(where, "countryCode"));
        if (!catalog.countryByCode_.contains(entry.countryCode)) {
            refuse(LocationCatalogProblem::value, member(where, "countryCode"));
        }
        entry.city = text(object["city"], member(where, "city"));
        entry.englishCity = text(object["englishCity"], member(where, "englishCity"));
        const std::string aliasesWhere = member(where, "aliases");
        const json& aliases = arrayOf(object["aliases"], aliasesWhere, maxAliases);
        for (std::size_t alias = 0; alias < aliases.size(); ++alias) {
            entry.aliases.push_back(text(aliases[alias], element(aliasesWhere, alias)));
        }
        entry.latitude = coordinate(object["latitude"], member(where, "latitude"), 90);
        entry.longitude = coordinate(object["longitude"], member(where, "longitude"), 180);
        entry.precision = text(object["precision"], member(where, "precision"));
        if (entry.precision != "city" && entry.precision != "region" && entry.precision != "country") {
            refuse(LocationCatalogProblem::value, member(where, "precision"));
        }
        catalog.entries_.push_back(std::move(entry));
    }

    const json& labels = arrayOf(root["labels"], "labels", maxLabels);
    catalog.labels_.reserve(labels.size());
    for (std::size_t index = 0; index < labels.size(); ++index) {
        const std::string where = element("labels", index);
        const json& object = exactObject(labels[index], where, {"ru", "en"});
        Label label{
            .russian = text(object["ru"], member(where, "ru")),
            .english = text(object["en"], member(where, "en")),
        };
        // Two translations of one label would make the result depend on their order.
        if (!catalog.labelByRussian_.emplace(comparable(label.russian), index).second) {
            refuse(LocationCatalogProblem::value, member(where, "ru"));
        }
        catalog.labels_.push_back(std::move(label));
    }

    catalog.index();
    return catalog;
}

void LocationCatalog::index() {
    for (std::size_t index = 0; index < countries_.size(); ++index) {
        countryByRussianName_.emplace(comparable(countries_[index].russianName), index);
    }
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        const Entry& entry = entries_[index];
        std::set<std::string> names{comparable(entry.city)};
        for (const std::string& alias : entry.aliases) {
            names.insert(comparable(alias));
        }
        for (const std::string& name : names) {
            entriesByName_[{entry.countryCode, name}].push_back(index);
        }
    }
}

std::string LocationCatalog::Entry::cityName(std::string_view language, std::string_view fallback) const {
    return isRussian(language) ? std::string(fallback) : englishCity;
}

std::optional<std::string> LocationCatalog::countryCode(std::string_view flag) {
    return unicode::countryCodeFromFlag(flag);
}

std::string LocationCatalog::countryName(const std::optional<std::string>& code, std::string_view name,
                                         std::string_view language, const LocationCatalog& catalog) {
    if (isRussian(language) || !code) {
        return std::string(name);
    }
    auto found = catalog.countryByCode_.find(*code);
    return found == catalog.countryByCode_.end() ? std::string(name) : catalog.countries_[found->second].englishName;
}

std::optional<LocationCatalog::Entry> LocationCatalog::entry(const std::optional<std::string>& code,
                                                             std::string_view name, const LocationCatalog& catalog) {
    if (!code || name.empty() || name.size() > maxLookupBytes) {
        return std::nullopt;
    }
    auto found = catalog.entriesByName_.find(std::pair<std::string, std::string>(*code, comparable(name)));
    if (found == catalog.entriesByName_.end() || found->second.size() != 1) {
        return std::nullopt;
    }
    return catalog.entries_[found->second.front()];
}

std::string LocationCatalog::localizedLabel(std::string_view label, std::string_view language,
                                            const LocationCatalog& catalog) {
    if (isRussian(language)) {
        return std::string(label);
    }
    std::size_t flag = flagLength(label);
    std::string result(label.substr(0, flag));
    std::string_view rest = label.substr(flag);
    // The white space between the flag and the first part stays as it was.
    std::size_t start = 0;
    while (start < rest.size() && (rest[start] == ' ' || rest[start] == '\t')) {
        ++start;
    }
    result += rest.substr(0, start);
    rest.remove_prefix(start);

    bool first = true;
    while (true) {
        std::size_t separator = rest.find(labelSeparator);
        std::string_view part = rest.substr(0, separator);
        if (!first) {
            result += labelSeparator;
        }
        first = false;
        std::string_view core = unicode::trimmed(part);
        std::string key = core.size() > maxLookupBytes ? std::string() : comparable(core);
        if (auto known = catalog.labelByRussian_.find(key); !key.empty() && known != catalog.labelByRussian_.end()) {
            result += catalog.labels_[known->second].english;
        } else if (auto country = catalog.countryByRussianName_.find(key);
                   !key.empty() && country != catalog.countryByRussianName_.end()) {
            result += catalog.countries_[country->second].englishName;
        } else {
            result += part;
        }
        if (separator == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(separator + labelSeparator.size());
    }
    return result;
}

std::string LocationCatalog::stripFlag(std::string_view label) {
    return std::string(unicode::trimmed(label.substr(flagLength(label))));
}

} // namespace quenvar
