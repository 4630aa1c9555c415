#pragma once

#include "QuenvarCore/base/Error.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar {

// Why a catalog document was refused. Any one of them refuses the whole document.
enum class LocationCatalogProblem {
    size,         // more than maxDocumentBytes
    syntax,       // not JSON, or a string that is not UTF-8
    depth,        // objects and arrays nested deeper than maxDepth
    duplicateKey, // an object names one key twice
    format,       // "format" is not "quenvar-location-catalog"
    keys,         // an object misses a key or has one more than its kind allows
    type,         // a value of the wrong JSON type
    count,        // more countries, entries, aliases or labels than allowed
    length,       // a text that is empty, too long or holds a control character
    value,        // a bad country code, coordinate or precision, or a duplicate country, Russian country name or label
};

std::string_view rawValue(LocationCatalogProblem problem) noexcept;

// The refusal of a catalog document; what() names the problem and where it is ("entries[2].latitude").
class LocationCatalogError : public Error {
public:
    LocationCatalogError(LocationCatalogProblem problem, std::string_view where);

    LocationCatalogProblem problem() const noexcept { return problem_; }

private:
    LocationCatalogProblem problem_;
};

// The downloadable location catalog: English names of countries, cities and labels, and a map position for each
// city. The document (all keys required, no others):
//
//   {"format": "quenvar-location-catalog",
//    "countries": [{"code": "DE", "ru": "Германия", "en": "Germany"}, ...],
//    "entries": [{"countryCode": "DE", "city": "Франкфурт", "englishCity": "Frankfurt",
//                 "aliases": ["Frankfurt am Main"], "latitude": 50.11, "longitude": 8.68,
//                 "precision": "city"}, ...],
//    "labels": [{"ru": "Обход белых списков", "en": "Allowlist bypass"}, ...]}
//
// Codes are two upper-case ASCII letters; every entry's country is listed once in "countries". Latitude lies in
// -90...90 and longitude in -180...180 (integers allowed); precision is "city", "region" or "country". No two
// countries share a code or a Russian name, no two labels a Russian text (compared as entry() compares). Texts are
// 1...maxTextBytes UTF-8 bytes without control characters (unicode::isControlCharacter). Two entries may share a
// name: a lookup of that name then finds none.
//
// The interface language is Russian only for the exact code "ru"; any other code ("en", "EN", "de") gets English.
class LocationCatalog {
public:
    static constexpr std::size_t maxDocumentBytes = std::size_t(1) << 20;
    static constexpr std::size_t maxDepth = 4;
    static constexpr std::size_t maxCountries = 300;
    static constexpr std::size_t maxEntries = 5000;
    static constexpr std::size_t maxAliases = 16;
    static constexpr std::size_t maxLabels = 2000;
    static constexpr std::size_t maxTextBytes = 256;
    static constexpr std::string_view formatName = "quenvar-location-catalog";

    struct Country {
        std::string code;
        std::string russianName;
        std::string englishName;

        friend bool operator==(const Country&, const Country&) = default;
    };

    struct Entry {
        std::string countryCode;
        std::string city;
        std::string englishCity;
        std::vector<std::string> aliases;
        double latitude = 0;
        double longitude = 0;
        std::string precision; // "city", "region" or "country"

        // The English city name for any language but "ru"; the fallback for "ru".
        std::string cityName(std::string_view language, std::string_view fallback) const;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    struct Label {
        std::string russian;
        std::string english;

        friend bool operator==(const Label&, const Label&) = default;
    };

    // Reads a whole document; throws LocationCatalogError.
    static LocationCatalog parse(std::string_view document);

    // The two-letter code spelled by a flag (exactly two regional-indicator letters); none for any other text.
    static std::optional<std::string> countryCode(std::string_view flag);

    // For any language but "ru" the catalog's English name of the country; otherwise, and when the code is none
    // or not in the catalog, the given name.
    static std::string countryName(const std::optional<std::string>& code, std::string_view name,
                                   std::string_view language, const LocationCatalog& catalog);

    // The one entry of that country whose city or one of whose aliases equals the name once both are composed
    // (NFC) and lower-cased. None when the code is none, the name is empty, or no entry or several match.
    static std::optional<Entry> entry(const std::optional<std::string>& code, std::string_view name,
                                      const LocationCatalog& catalog);

    // "ru": the label unchanged. Otherwise a leading flag is kept and each " · "-separated part is replaced by
    // its English label, else by the English name of the country it names (Russian name, compared as entry()
    // compares); parts the catalog does not know stay as they are.
    static std::string localizedLabel(std::string_view label, std::string_view language,
                                      const LocationCatalog& catalog);

    // The label without a leading flag, trimmed of surrounding white space and line breaks.
    static std::string stripFlag(std::string_view label);

    const std::vector<Country>& countries() const noexcept { return countries_; }
    const std::vector<Entry>& entries() const noexcept { return entries_; }
    const std::vector<Label>& labels() const noexcept { return labels_; }

    friend bool operator==(const LocationCatalog& a, const LocationCatalog& b) {
        return a.countries_ == b.countries_ && a.entries_ == b.entries_ && a.labels_ == b.labels_;
    }

private:
    void index();

    std::vector<Country> countries_;
    std::vector<Entry> entries_;
    std::vector<Label> labels_;

    // Built once by parse(): lookups do no Unicode work on the catalog's side.
    std::map<std::string, std::size_t, std::less<>> countryByCode_;
    std::map<std::string, std::size_t, std::less<>> countryByRussianName_;
    std::map<std::string, std::size_t, std::less<>> labelByRussian_;
    // (country code, composed lower-case name) -> the entries that carry the name, each once.
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>, std::less<>> entriesByName_;
};

} // namespace quenvar
