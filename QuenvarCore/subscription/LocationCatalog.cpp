/*
 * Parses a location catalog document into countries, entries and labels, and answers name lookups
 * against them. parse reads the strict JSON, validates the sections in order and fills maps from
 * codes and folded names to vector positions; index then adds the map for cities and aliases.
 * Lookups by name fold the caller's text with the same comparable function and follow the stored
 * position into the vectors, so stored names and queries must stay folded alike. A refusal throws
 * with the path of the bad value, and no partial catalog is returned.
 */
#include "QuenvarCore/subscription/LocationCatalog.h"

#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/format/StrictJSON.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quenvar {

namespace {

[[noreturn]] void refuse(LocationCatalogProblem problem, std::string_view where) {
    throw LocationCatalogError(problem, where);
}

// Reduces the reader's codes to the catalog's own. The reader's format error becomes syntax,
// because the catalog's format problem is reserved for a wrong "format" value, and a missing and
// an unexpected key both become keys.
LocationCatalogProblem problemOf(const StrictJSONError& error) noexcept {
    switch (error.code()) {
    case StrictJSONErrorCode::size:
        return LocationCatalogProblem::size;
    case StrictJSONErrorCode::depth:
        return LocationCatalogProblem::depth;
    case StrictJSONErrorCode::format:
        return LocationCatalogProblem::syntax;
    case StrictJSONErrorCode::duplicateKey:
        return LocationCatalogProblem::duplicateKey;
    case StrictJSONErrorCode::tooManyEntries:
        return LocationCatalogProblem::count;
    case StrictJSONErrorCode::stringTooLong:
        return LocationCatalogProblem::length;
    case StrictJSONErrorCode::missingKey:
    case StrictJSONErrorCode::unexpectedKey:
        return LocationCatalogProblem::keys;
    case StrictJSONErrorCode::wrongType:
        return LocationCatalogProblem::type;
    }
    return LocationCatalogProblem::syntax;
}

StrictValue readDocument(std::string_view document) {
    StrictJSONOptions options;
    // The reader has one entry limit for all containers, so it gets maxEntries, the largest of the
    // section limits; the tighter ones for countries, labels and aliases are applied later by
    // arrayOf. A string over maxTextBytes is already refused here, and so is reported at
    // "document" and not at its field.
    options.limits.maxBytes = LocationCatalog::maxDocumentBytes;
    options.limits.maxDepth = LocationCatalog::maxDepth;
    options.limits.maxContainerEntries = LocationCatalog::maxEntries;
    options.limits.maxStringBytes = LocationCatalog::maxTextBytes;
    try {
        return readStrictJSON(document, options);
    } catch (const StrictJSONError& error) {
        refuse(problemOf(error), "document");
    }
}

// Joins a path for error messages: "entries[2]" and "latitude" give "entries[2].latitude", while
// the empty path of the root adds no dot.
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

// An unknown key as it may appear in a log line: short names of letters, digits, "_" and "-", else "?".
std::string_view safeKey(std::string_view key) {
    if (key.empty() || key.size() > 32) {
        return "?";
    }
    for (char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
            return "?";
        }
    }
    return key;
}

// The object must have exactly these keys.
const StrictObject& exactObject(const StrictValue& value, std::string_view where,
                                std::initializer_list<std::string_view> keys) {
    if (value.kind() != StrictValueKind::object) {
        refuse(LocationCatalogProblem::type, where);
    }
    const StrictObject& object = value.asObject();
    try {
        requireExactKeys(object, keys);
    } catch (const StrictJSONError& error) {
        // The reader's error carries the key at fault, so a first country without "ru" is reported
        // at "countries[0].ru".
        refuse(LocationCatalogProblem::keys, member(where, safeKey(error.key())));
    }
    return object;
}

const StrictArray& arrayOf(const StrictValue& value, std::string_view where, std::size_t maxCount) {
    if (value.kind() != StrictValueKind::array) {
        refuse(LocationCatalogProblem::type, where);
    }
    if (value.asArray().size() > maxCount) {
        refuse(LocationCatalogProblem::count, where);
    }
    return value.asArray();
}

std::string text(const StrictValue& value, std::string_view where) {
    if (value.kind() != StrictValueKind::string) {
        refuse(LocationCatalogProblem::type, where);
    }
    const std::string& held = value.asString();
    // The size counts bytes, not letters: Cyrillic letters take two bytes each in UTF-8, so 256
    // bytes hold 128 of them. Text that is not plain is also reported as length.
    if (held.empty() || held.size() > LocationCatalog::maxTextBytes || !unicode::isPlainText(held)) {
        refuse(LocationCatalogProblem::length, where);
    }
    return held;
}

std::string countryCodeText(const StrictValue& value, std::string_view where) {
    // The general text check runs first, so an empty code is refused as length, while "de" passes
    // it and is refused below as value.
    std::string code = text(value, where);
    if (code.size() != 2 || code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z') {
        refuse(LocationCatalogProblem::value, where);
    }
    return code;
}

double coordinate(const StrictValue& value, std::string_view where, double limit) {
    if (value.kind() != StrictValueKind::number) {
        refuse(LocationCatalogProblem::type, where);
    }
    double number = value.asNumber().toDouble();
    // The finite test is needed because comparisons with NaN are false, so the range tests alone
    // would let it through. The limits themselves are allowed: a latitude of exactly 90 passes.
    if (!std::isfinite(number) || number < -limit || number > limit) {
        refuse(LocationCatalogProblem::value, where);
    }
    return number;
}

// How names compare: canonical composition and lower-casing, whatever form the text came in.
std::string comparable(std::string_view name) {
    // The first composition lets lower-casing see whole letters: "И" with a combining breve
    // becomes "Й", then "й", the same key as the precomposed letter. Lower-casing can itself
    // produce text that is not composed, hence the second pass. Changing this function changes the
    // stored keys and the queries together.
    return unicode::nfc(unicode::lowercased(unicode::nfc(name)));
}

bool isRussian(std::string_view language) {
    return language == "ru";
}

// The length of a leading flag (two regional indicators), 0 when there is none.
std::size_t flagLength(std::string_view label) {
    // Each regional indicator takes four UTF-8 bytes, so a flag yields 8. A single indicator
    // followed by other text yields 0, and the pair is not checked against real countries.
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

// The spaces belong to the separator, so "A·B" without them is one part. It is four bytes long, as
// the middle dot takes two.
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
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return "unknown";
}

LocationCatalogError::LocationCatalogError(LocationCatalogProblem problem, std::string_view where)
    : Error("location catalog refused: " + std::string(rawValue(problem)) + " at " + std::string(where))
    , problem_(problem) {}

LocationCatalog LocationCatalog::parse(std::string_view document) {
    // Must live until the end of the function: root and the arrays and objects taken below are
    // references into it.
    const StrictValue read = readDocument(document);
    const StrictObject& root = exactObject(read, "", {"format", "countries", "entries", "labels"});
    if (root.at("format").kind() != StrictValueKind::string) {
        refuse(LocationCatalogProblem::type, "format");
    }
    // The key check above has already run, so a document with other top-level keys is refused as
    // keys even when its format name differs too.
    if (root.at("format").asString() != formatName) {
        refuse(LocationCatalogProblem::format, "format");
    }

    // Countries are read before entries because each entry's country code is looked up in the map
    // filled here.
    LocationCatalog catalog;
    const StrictArray& countries = arrayOf(root.at("countries"), "countries", maxCountries);
    catalog.countries_.reserve(countries.size());
    for (std::size_t index = 0; index < countries.size(); ++index) {
        const std::string where = element("countries", index);
        const StrictObject& object = exactObject(countries[index], where, {"code", "ru", "en"});
        Country country{
            .code = countryCodeText(object.at("code"), member(where, "code")),
            .russianName = text(object.at("ru"), member(where, "ru")),
            .englishName = text(object.at("en"), member(where, "en")),
        };
        // emplace keeps the first holder of a code and reports false for a second one. The
        // position is stored before the country is appended; it is right because each pass appends
        // exactly one country or throws.
        if (!catalog.countryByCode_.emplace(country.code, index).second) {
            refuse(LocationCatalogProblem::value, member(where, "code"));
        }
        // A label naming that country would be translated by whichever came first.
        if (!catalog.countryByRussianName_.emplace(comparable(country.russianName), index).second) {
            refuse(LocationCatalogProblem::value, member(where, "ru"));
        }
        catalog.countries_.push_back(std::move(country));
    }

    const StrictArray& entries = arrayOf(root.at("entries"), "entries", maxEntries);
    catalog.entries_.reserve(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const std::string where = element("entries", index);
        const StrictObject& object =
            exactObject(entries[index], where,
                        {"countryCode", "city", "englishCity", "aliases", "latitude", "longitude", "precision"});
        Entry entry;
        entry.countryCode = countryCodeText(object.at("countryCode"), member(where, "countryCode"));
        // Guarantees that the country of every stored entry can be found in countryByCode_.
        if (!catalog.countryByCode_.contains(entry.countryCode)) {
            refuse(LocationCatalogProblem::value, member(where, "countryCode"));
        }
        entry.city = text(object.at("city"), member(where, "city"));
        entry.englishCity = text(object.at("englishCity"), member(where, "englishCity"));
        const std::string aliasesWhere = member(where, "aliases");
        const StrictArray& aliases = arrayOf(object.at("aliases"), aliasesWhere, maxAliases);
        // Aliases that repeat each other or the city are accepted here; index folds them into one
        // name.
        for (std::size_t alias = 0; alias < aliases.size(); ++alias) {
            entry.aliases.push_back(text(aliases[alias], element(aliasesWhere, alias)));
        }
        entry.latitude = coordinate(object.at("latitude"), member(where, "latitude"), 90);
        entry.longitude = coordinate(object.at("longitude"), member(where, "longitude"), 180);
        entry.precision = text(object.at("precision"), member(where, "precision"));
        if (entry.precision != "city" && entry.precision != "region" && entry.precision != "country") {
            refuse(LocationCatalogProblem::value, member(where, "precision"));
        }
        catalog.entries_.push_back(std::move(entry));
    }

    const StrictArray& labels = arrayOf(root.at("labels"), "labels", maxLabels);
    catalog.labels_.reserve(labels.size());
    for (std::size_t index = 0; index < labels.size(); ++index) {
        const std::string where = element("labels", index);
        const StrictObject& object = exactObject(labels[index], where, {"ru", "en"});
        Label label{
            .russian = text(object.at("ru"), member(where, "ru")),
            .english = text(object.at("en"), member(where, "en")),
        };
        // Two translations of one label would make the result depend on their order.
        if (!catalog.labelByRussian_.emplace(comparable(label.russian), index).second) {
            refuse(LocationCatalogProblem::value, member(where, "ru"));
        }
        catalog.labels_.push_back(std::move(label));
    }

    // Needs the finished entries_. The maps hold positions and not pointers, so they stay valid
    // when the catalog is moved or copied.
    catalog.index();
    return catalog;
}

void LocationCatalog::index() {
    for (std::size_t index = 0; index < entries_.size(); ++index) {
        const Entry& entry = entries_[index];
        // The set merges names that compare equal. Without it a city "Berlin" with the alias
        // "berlin" would list its position twice under one name, and entry would take that for two
        // matches and find none.
        std::set<std::string> names{comparable(entry.city)};
        for (const std::string& alias : entry.aliases) {
            names.insert(comparable(alias));
        }
        for (const std::string& name : names) {
            // The country code is part of the key, so cities of the same name in different
            // countries do not make each other ambiguous.
            entriesByName_[{entry.countryCode, name}].push_back(index);
        }
    }
}

std::string LocationCatalog::Entry::cityName(std::string_view language, std::string_view fallback) const {
    // For Russian the caller's own text wins over the entry's stored city.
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
    // The length test comes before comparable, so an overlong name costs no Unicode work. With
    // maxTextBytes at 256 the longest name looked up has 1024 bytes.
    if (!code || name.empty() || name.size() > maxLookupBytes) {
        return std::nullopt;
    }
    auto found = catalog.entriesByName_.find(std::pair<std::string, std::string>(*code, comparable(name)));
    if (found == catalog.entriesByName_.end() || found->second.size() != 1) {
        return std::nullopt;
    }
    // A copy, so the result stays usable after the catalog it came from is gone.
    return catalog.entries_[found->second.front()];
}

std::string LocationCatalog::localizedLabel(std::string_view label, std::string_view language,
                                            const LocationCatalog& catalog) {
    if (isRussian(language)) {
        return std::string(label);
    }
    // With the header's sample data and "en", "🇩🇪 Германия · Обход белых списков" becomes "🇩🇪
    // Germany · Allowlist bypass": eight flag bytes and the space are copied, then the two parts
    // are translated separately.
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
        // When no separator is left, find returns npos and substr takes the whole remainder as the
        // last part. The loop therefore runs once even for an empty label.
        std::string_view part = rest.substr(0, separator);
        if (!first) {
            result += labelSeparator;
        }
        first = false;
        // Only the lookup uses the trimmed text. An unknown part is copied with its white space,
        // while a translated one loses the white space around it.
        std::string_view core = unicode::trimmed(part);
        // An empty key marks a blank or overlong part; the tests below then ignore both lookups
        // and the part is copied unchanged.
        std::string key = core.size() > maxLookupBytes ? std::string() : comparable(core);
        // Labels are asked before countries, so a text that is both a label and a Russian country
        // name gets the label's translation.
        if (auto known = catalog.labelByRussian_.find(key); !key.empty() && known != catalog.labelByRussian_.end()) {
            result += catalog.labels_[known->second].english;
        } else if (auto country = catalog.countryByRussianName_.find(key);
                   !key.empty() && country != catalog.countryByRussianName_.end()) {
            result += catalog.countries_[country->second].englishName;
        } else {
            result += part;
        }
        // Has to leave before the prefix is removed: npos plus the separator's four bytes would
        // wrap round to 3.
        if (separator == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(separator + labelSeparator.size());
    }
    return result;
}

std::string LocationCatalog::stripFlag(std::string_view label) {
    // The flag is sought at the very first byte, so white space in front of a flag keeps it in the
    // result. Trimming follows the cut and removes the space after the flag: "🇩🇪 Берлин" gives
    // "Берлин".
    return std::string(unicode::trimmed(label.substr(flagLength(label))));
}

} // namespace quenvar
