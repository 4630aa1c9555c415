/*
 * Checks the parser of the location catalog and the lookups built on it. Most tests start from one
 * JSON fixture: the lookup tests share a catalog parsed from it once, while the refusal and limit
 * tests edit a fresh copy and parse that. Parsing is all or nothing, so each violation must throw
 * an error that carries the kind of problem and the place where it was found. Lookups are the
 * opposite: what the catalog does not know gives no entry or comes back unchanged.
 */
#include "QuenvarCore/subscription/LocationCatalog.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using nlohmann::json;

// A flag is two regional indicators, which run from U+1F1E6 for A to U+1F1FF for Z. U+1F1E9 is
// three after A and U+1F1EA four, which gives DE; in the same way U+1F1FA and U+1F1F8 give US.
const std::string germany = "\U0001F1E9\U0001F1EA";
const std::string unitedStates = "\U0001F1FA\U0001F1F8";

// Köln in NFC ("ö" one scalar) as the catalog stores it, and in NFD as another source may send it.
const std::string cologneNFC = "K\u00F6ln";
// A plain "o" followed by the combining diaeresis U+0308. It looks the same as the composed form
// but differs in bytes, so only a comparison that normalizes finds the two equal.
const std::string cologneNFD = "Ko\u0308ln";

// Returns a new document on every call, so an edit in one row cannot reach another. Tests address
// its items by position, such as entries[0] for Frankfurt, entries[3] for the second Portland and
// entries[4] for the Netherlands, so new items belong at the end. The limit tests also count on
// three countries.
json fixture() {
    return json{
        {"format", "quenvar-location-catalog"},
        {"countries", json::array({
                          {{"code", "DE"}, {"ru", "Германия"}, {"en", "Germany"}},
                          {{"code", "US"}, {"ru", "США"}, {"en", "United States"}},
                          {{"code", "NL"}, {"ru", "Нидерланды"}, {"en", "Netherlands"}},
                      })},
        {"entries", json::array({
                        {{"countryCode", "DE"},
                         {"city", "Франкфурт"},
                         {"englishCity", "Frankfurt"},
                         {"aliases", {"Frankfurt am Main", "FRA"}},
                         {"latitude", 50.11},
                         {"longitude", 8.68},
                         {"precision", "city"}},
                        {{"countryCode", "DE"},
                         {"city", "Кёльн"},
                         {"englishCity", "Cologne"},
                         {"aliases", {cologneNFC}},
                         {"latitude", 50.94},
                         {"longitude", 6.96},
                         {"precision", "city"}},
                        // Two cities of one name: a lookup by that name must not pick one.
                        {{"countryCode", "US"},
                         {"city", "Портленд"},
                         {"englishCity", "Portland"},
                         {"aliases", json::array()},
                         {"latitude", 45.52},
                         {"longitude", -122.68},
                         {"precision", "city"}},
                        {{"countryCode", "US"},
                         {"city", "Портленд"},
                         {"englishCity", "Portland"},
                         {"aliases", {"Portland, Maine"}},
                         {"latitude", 43.66},
                         {"longitude", -70.26},
                         {"precision", "city"}},
                        {{"countryCode", "NL"},
                         {"city", "Нидерланды"},
                         {"englishCity", "Netherlands"},
                         {"aliases", json::array()},
                         {"latitude", 52},
                         {"longitude", 5},
                         {"precision", "country"}},
                    })},
        {"labels", json::array({{{"ru", "Франкфурт"}, {"en", "Frankfurt"}}, {{"ru", "Основной"}, {"en", "Main"}}})},
    };
}

// Parsed on the first call and then shared by the lookup tests. Waiting for that call means the
// namespace-level strings the fixture uses are already built, and a refusal fails the test that
// asked instead of stopping the program at startup.
const LocationCatalog& catalog() {
    static const LocationCatalog parsed = LocationCatalog::parse(fixture().dump());
    return parsed;
}

TEST(LocationCatalog, ReadsEveryFieldOfTheFixture) {
    const LocationCatalog& read = catalog();
    ASSERT_EQ(read.countries().size(), 3u);
    // The three values stand in the order code, Russian name, English name; swapping the two names
    // would still compile.
    EXPECT_EQ(read.countries()[1], (LocationCatalog::Country{"US", "США", "United States"}));
    ASSERT_EQ(read.entries().size(), 5u);
    const LocationCatalog::Entry& frankfurt = read.entries()[0];
    EXPECT_EQ(frankfurt.countryCode, "DE");
    EXPECT_EQ(frankfurt.city, "Франкфурт");
    EXPECT_EQ(frankfurt.englishCity, "Frankfurt");
    EXPECT_EQ(frankfurt.aliases, (std::vector<std::string>{"Frankfurt am Main", "FRA"}));
    EXPECT_DOUBLE_EQ(frankfurt.latitude, 50.11);
    EXPECT_DOUBLE_EQ(frankfurt.longitude, 8.68);
    EXPECT_EQ(frankfurt.precision, "city");
    EXPECT_DOUBLE_EQ(read.entries()[4].latitude, 52.0); // an integer is a coordinate too
    EXPECT_EQ(read.labels()[1], (LocationCatalog::Label{"Основной", "Main"}));
}

// The whole string must be the flag. A third indicator or a trailing space gives no code, and so
// does "DE" written in letters; nothing is cut off to make the input fit.
TEST(LocationCatalog, CountryCodeOnlyFromExactlyTwoRegionalIndicators) {
    struct Row {
        const char* name;
        std::string flag;
        std::optional<std::string> code;
    };
    const std::vector<Row> rows = {
        {"German flag", germany, "DE"},
        {"US flag", unitedStates, "US"},
        {"globe of the automatic selection", "\U0001F310", std::nullopt},
        {"one indicator", "\U0001F1E9", std::nullopt},
        {"three indicators", germany + "\U0001F1EA", std::nullopt},
        {"flag and space", germany + " ", std::nullopt},
        {"letters", "DE", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LocationCatalog::countryCode(row.flag), row.code);
    }
}

// Names are equal when they match after composing and lowering the case: "КЕ" with U+0308 and then
// "ЛЬН" becomes "кёльн", the same as the stored "Кёльн". The country code gets no such treatment,
// so "de" finds nothing. Surrounding space is not trimmed either.
TEST(LocationCatalog, EntryMatchesCityOrAliasInComposedLowerCase) {
    struct Row {
        const char* name;
        std::optional<std::string> code;
        std::string city;
        // For the US, "Портленд" fits two entries and so gives none, while "portland, maine" is an
        // alias of only one of them and finds it.
        std::optional<std::string> englishCity; // none: no entry
    };
    const std::vector<Row> rows = {
        {"city", "DE", "Франкфурт", "Frankfurt"},
        {"city in other case", "DE", "ФРАНКФУРТ", "Frankfurt"},
        {"alias", "DE", "frankfurt am main", "Frankfurt"},
        {"short alias", "DE", "fra", "Frankfurt"},
        {"decomposed input of a composed alias", "DE", cologneNFD, "Cologne"},
        {"composed input", "DE", cologneNFC, "Cologne"},
        {"decomposed upper-case city (Ё)", "DE", "КЕ\u0308ЛЬН", "Cologne"},
        {"two entries carry the name", "US", "Портленд", std::nullopt},
        {"alias of one of the two", "US", "portland, maine", "Portland"},
        {"wrong country", "US", "Франкфурт", std::nullopt},
        {"no country", std::nullopt, "Франкфурт", std::nullopt},
        {"empty name", "DE", "", std::nullopt},
        {"name with surrounding space", "DE", " Франкфурт", std::nullopt},
        {"unknown city", "DE", "Мюнхен", std::nullopt},
        {"lower-case code", "de", "Франкфурт", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<LocationCatalog::Entry> found = LocationCatalog::entry(row.code, row.city, catalog());
        // Has to be an ASSERT: if an entry were found where none is expected, the loop body would
        // otherwise dereference an empty optional.
        ASSERT_EQ(found.has_value(), row.englishCity.has_value());
        if (found) {
            EXPECT_EQ(found->englishCity, *row.englishCity);
        }
    }
}

// The language is compared exactly, so "RU" and even an empty language get English names; only
// "ru" keeps the Russian ones.
TEST(LocationCatalog, TranslatesForEveryLanguageButExactlyRu) {
    const LocationCatalog::Entry frankfurt = catalog().entries()[0];
    struct Row {
        const char* language;
        std::string country;
        std::string city;
        std::string label;
    };
    // Each part between the separators is translated by itself and the flag stays in front:
    // "Франкфурт" and "Основной" come from the labels, "Германия" from the countries, and "Бета"
    // is in neither and stays as it is.
    const std::string label = germany + " Франкфурт · Основной · Германия · Бета";
    const std::vector<Row> rows = {
        {"ru", "Германия", "Франкфурт-на-Майне", label},
        {"en", "Germany", "Frankfurt", germany + " Frankfurt · Main · Germany · Бета"},
        {"EN", "Germany", "Frankfurt", germany + " Frankfurt · Main · Germany · Бета"},
        {"RU", "Germany", "Frankfurt", germany + " Frankfurt · Main · Germany · Бета"},
        {"", "Germany", "Frankfurt", germany + " Frankfurt · Main · Germany · Бета"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.language);
        EXPECT_EQ(LocationCatalog::countryName("DE", "Германия", row.language, catalog()), row.country);
        // The second argument is the name the caller already has. For "ru" it is returned as
        // given, "Франкфурт-на-Майне", and not replaced by the catalog's own "Франкфурт"; for the
        // other languages the entry's English name wins.
        EXPECT_EQ(frankfurt.cityName(row.language, "Франкфурт-на-Майне"), row.city);
        EXPECT_EQ(LocationCatalog::localizedLabel(label, row.language, catalog()), row.label);
    }
}

// Translation never loses text: without a code, or with one the catalog does not list, the name
// passed in is returned, and an unknown label comes back unchanged.
TEST(LocationCatalog, CountryNameAndLabelKeepWhatTheCatalogDoesNotKnow) {
    EXPECT_EQ(LocationCatalog::countryName(std::nullopt, "Германия", "en", catalog()), "Германия");
    EXPECT_EQ(LocationCatalog::countryName("FR", "Франция", "en", catalog()), "Франция");
    EXPECT_EQ(LocationCatalog::localizedLabel("Франция", "en", catalog()), "Франция");
    EXPECT_EQ(LocationCatalog::localizedLabel("", "en", catalog()), "");
    // Country names compare like city names; a label outranks a country of the same name.
    EXPECT_EQ(LocationCatalog::localizedLabel("сша · основной", "en", catalog()), "United States · Main");
    // Only " · " separates parts.
    EXPECT_EQ(LocationCatalog::localizedLabel("Германия·Основной", "en", catalog()), "Германия·Основной");
}

// The ends are trimmed whether or not a flag was removed, as the row without a flag shows. A lone
// indicator or a flag further on is ordinary text and stays.
TEST(LocationCatalog, StripFlagRemovesOnlyALeadingFlag) {
    struct Row {
        const char* name;
        std::string label;
        std::string stripped;
    };
    const std::vector<Row> rows = {
        {"flag and name", germany + " Германия", "Германия"},
        {"flag without space", germany + "Германия ", "Германия"},
        {"no flag", "  Германия\n", "Германия"},
        {"flag only", germany, ""},
        {"globe is not a flag", "\U0001F310 Авто", "\U0001F310 Авто"},
        {"flag later in the label", "Германия " + germany, "Германия " + germany},
        {"single indicator", "\U0001F1E9 Германия", "\U0001F1E9 Германия"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LocationCatalog::stripFlag(row.label), row.stripped);
    }
}

// Gives a reference into the document, so an assignment through it edits the document itself.
// Growing the entries array may move its items, so the reference should not be kept across that.
json& firstEntry(json& document) {
    return document["entries"][0];
}

// Each row yields a document and the kind of problem its refusal must report. Where one document
// breaks several rules, the expected kind also fixes which check comes first.
TEST(LocationCatalog, RefusesTheWholeDocumentOnAnyViolation) {
    struct Row {
        std::string name;
        // A function and not a string, so a document is built only when its row runs and the large
        // ones are not all held in memory at once.
        std::function<std::string()> document;
        LocationCatalogProblem problem;
    };
    // Wraps an edit so that it is applied to its own fresh fixture. The edit is captured by copy
    // because the row runs long after this call has returned.
    auto edited = [](std::function<void(json&)> edit) {
        return [edit] {
            json document = fixture();
            edit(document);
            return document.dump();
        };
    };
    // For texts that a json value cannot produce when dumped: broken syntax, duplicate keys,
    // invalid UTF-8 or a number like 1e400.
    auto raw = [](std::string text) {
        return [text] {
            return text;
        };
    };
    std::vector<Row> rows = {
        {"other format", edited([](json& d) { d["format"] = "quenvar-location-catalog-v1"; }),
         LocationCatalogProblem::format},
        {"format of another type", edited([](json& d) { d["format"] = 1; }), LocationCatalogProblem::type},
        {"not JSON", raw("{\"format\":"), LocationCatalogProblem::syntax},
        {"not UTF-8", raw("{\"format\":\"\xC3\x28\"}"), LocationCatalogProblem::syntax},
        {"top level an array", raw("[]"), LocationCatalogProblem::type},
        {"duplicate key at the top", raw(R"({"format":"quenvar-location-catalog","format":"x"})"),
         LocationCatalogProblem::duplicateKey},
        {"duplicate key in an entry",
         raw(R"({"format":"quenvar-location-catalog","countries":[{"code":"DE","ru":"Г","en":"G","en":"H"}],)"
             R"("entries":[],"labels":[]})"),
         LocationCatalogProblem::duplicateKey},
        {"over 1 MiB",
         [] {
             // A dump of n bytes gets maxDocumentBytes - n + 1 spaces, which makes exactly one
             // byte too many. The spaces are valid JSON, so only the size can be the reason for
             // the refusal.
             return fixture().dump() +
                    std::string(LocationCatalog::maxDocumentBytes - fixture().dump().size() + 1, ' ');
         },
         LocationCatalogProblem::size},
        {"nested too deep", edited([](json& d) { firstEntry(d)["aliases"] = json::array({json::array({"x"})}); }),
         LocationCatalogProblem::depth},
        {"latitude above 90", edited([](json& d) { firstEntry(d)["latitude"] = 90.000001; }),
         LocationCatalogProblem::value},
        {"latitude below -90", edited([](json& d) { firstEntry(d)["latitude"] = -91; }), LocationCatalogProblem::value},
        {"longitude above 180", edited([](json& d) { firstEntry(d)["longitude"] = 180.5; }),
         LocationCatalogProblem::value},
        {"longitude below -180", edited([](json& d) { firstEntry(d)["longitude"] = -181; }),
         LocationCatalogProblem::value},
        {"latitude as text", edited([](json& d) { firstEntry(d)["latitude"] = "50.1"; }), LocationCatalogProblem::type},
        {"latitude as boolean", edited([](json& d) { firstEntry(d)["latitude"] = true; }),
         LocationCatalogProblem::type},
        {"latitude overflowing",
         raw(R"({"format":"quenvar-location-catalog","countries":[{"code":"DE","ru":"Г","en":"G"}],)"
             R"("entries":[{"countryCode":"DE","city":"a","englishCity":"a","aliases":[],)"
             R"("latitude":1e400,"longitude":0,"precision":"city"}],"labels":[]})"),
         LocationCatalogProblem::syntax},
        {"lower-case country code", edited([](json& d) { d["countries"][0]["code"] = "de"; }),
         LocationCatalogProblem::value},
        {"three-letter country code", edited([](json& d) { d["countries"][0]["code"] = "DEU"; }),
         LocationCatalogProblem::value},
        {"entry of an unlisted country", edited([](json& d) { firstEntry(d)["countryCode"] = "FR"; }),
         LocationCatalogProblem::value},
        {"country listed twice", edited([](json& d) { d["countries"][1]["code"] = "DE"; }),
         LocationCatalogProblem::value},
        {"unknown precision", edited([](json& d) { firstEntry(d)["precision"] = "street"; }),
         LocationCatalogProblem::value},
        // The English name of a Russian one would depend on the countries' order.
        {"two countries of one Russian name", edited([](json& d) {
             // The code is new and valid, so the repeated Russian name is the only violation.
             d["countries"].push_back({{"code", "AT"}, {"ru", "Германия"}, {"en", "Austria"}});
         }),
         LocationCatalogProblem::value},
        {"two countries of one Russian name in other letter case", edited([](json& d) {
             // Differs from the listed "Германия" in the case of every letter, so comparing raw
             // bytes would let it through.
             d["countries"].push_back({{"code", "AT"}, {"ru", "гЕРМАНИЯ"}, {"en", "Austria"}});
         }),
         LocationCatalogProblem::value},
        {"two countries of one Russian name in other normal forms", edited([](json& d) {
             // The first name starts with the composed letter U+0419, the second with U+0418 and
             // the combining breve U+0306, which compose to that same letter. Neither name is in
             // the fixture, so the clash is between these two.
             d["countries"].push_back({{"code", "YE"}, {"ru", "\u0419\u0435\u043C\u0435\u043D"}, {"en", "Yemen"}});
             d["countries"].push_back({{"code", "YT"}, {"ru", "\u0418\u0306\u0435\u043C\u0435\u043D"}, {"en", "Y"}});
         }),
         LocationCatalogProblem::value},
        {"label given twice", edited([](json& d) {
             // "ОСНОВНОЙ" equals the fixture's "Основной" once the case is lowered. The English
             // texts differ, so accepting both would leave the translation ambiguous.
             d["labels"].push_back({{"ru", "ОСНОВНОЙ"}, {"en", "Primary"}});
         }),
         LocationCatalogProblem::value},
        {"empty city", edited([](json& d) { firstEntry(d)["city"] = ""; }), LocationCatalogProblem::length},
        {"city of 257 bytes", edited([](json& d) { firstEntry(d)["city"] = std::string(257, 'a'); }),
         LocationCatalogProblem::length},
        {"control character in a label", edited([](json& d) { d["labels"][0]["en"] = "Frank\nfurt"; }),
         LocationCatalogProblem::length},
        {"right-to-left override in a city",
         edited([](json& d) { firstEntry(d)["city"] = "\u202E\u0442\u0440\u0443\u0444"; }),
         LocationCatalogProblem::length},
        {"isolate in an alias", edited([](json& d) { firstEntry(d)["aliases"][0] = "Frankfurt\u2066"; }),
         LocationCatalogProblem::length},
        {"line separator in a country name", edited([](json& d) { d["countries"][0]["en"] = "Ger\u2028many"; }),
         LocationCatalogProblem::length},
        {"paragraph separator in a label", edited([](json& d) { d["labels"][1]["ru"] = "\u041E\u0441\u043D\u2029"; }),
         LocationCatalogProblem::length},
        {"alias not a text", edited([](json& d) { firstEntry(d)["aliases"] = json::array({1}); }),
         LocationCatalogProblem::type},
        {"17 aliases", edited([](json& d) { firstEntry(d)["aliases"] = std::vector<std::string>(17, "a"); }),
         LocationCatalogProblem::count},
        {"301 countries", edited([](json& d) {
             // Three countries in the fixture and 298 more make 301. The added ones also repeat a
             // code and a name, which would be a value problem, so expecting a count problem means
             // the number is checked before the items are compared.
             for (int i = 0; i < 298; ++i) {
                 d["countries"].push_back({{"code", "ZZ"}, {"ru", "Я"}, {"en", "Z"}});
             }
         }),
         LocationCatalogProblem::count},
        {"5001 entries", edited([](json& d) {
             // The copies repeat the first entry, which is itself valid, so the number of entries
             // is the only thing wrong.
             while (d["entries"].size() < LocationCatalog::maxEntries + 1) {
                 d["entries"].push_back(firstEntry(d));
             }
         }),
         LocationCatalogProblem::count},
        {"2001 labels", edited([](json& d) {
             while (d["labels"].size() < LocationCatalog::maxLabels + 1) {
                 // The current size makes each Russian text unique, "м2" first and then "м3", so
                 // no duplicate label is reported in place of the count.
                 d["labels"].push_back({{"ru", "м" + std::to_string(d["labels"].size())}, {"en", "l"}});
             }
         }),
         LocationCatalogProblem::count},
        {"entries not an array", edited([](json& d) { d["entries"] = json::object(); }), LocationCatalogProblem::type},
    };
    // Every key of every kind of object is required, and no other key is allowed.
    const std::vector<std::pair<std::string, std::function<json&(json&)>>> objects = {
        {"document",
         [](json& d) -> json& {
             // The lambdas in this list name json& as their return type. With a deduced type they
             // would return a copy, and the edits below would be lost.
             return d;
         }},
        {"country",
         [](json& d) -> json& {
             return d["countries"][0];
         }},
        {"entry",
         [](json& d) -> json& {
             return d["entries"][0];
         }},
        {"label",
         [](json& d) -> json& {
             return d["labels"][0];
         }},
    };
    // Adds one row for each key removed and one for each kind with an extra key. The fixture has 4
    // document keys, 3 country keys, 7 entry keys and 2 label keys, so 16 rows lack a key and 4
    // have one too many. A key added to the fixture objects looked at here is covered without
    // further work.
    for (const auto& [kind, locate] : objects) {
        json document = fixture();
        for (const auto& [key, ignored] : locate(document).items()) {
            // The key is copied into the lambda because it belongs to `document`, which is gone at
            // the end of this iteration, while the row runs only after all of them are built.
            rows.push_back({kind + " without " + key, edited([locate, key = key](json& d) { locate(d).erase(key); }),
                            LocationCatalogProblem::keys});
        }
        rows.push_back({kind + " with an extra key", edited([locate](json& d) { locate(d)["note"] = "x"; }),
                        LocationCatalogProblem::keys});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            LocationCatalog::parse(row.document());
            // Reached only if parse() did not throw. ADD_FAILURE() does not leave the test, so the
            // remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const LocationCatalogError& error) {
            // The problem kind alone decides; the message, which names the place, is printed only
            // to help find the cause of a mismatch.
            EXPECT_EQ(rawValue(error.problem()), rawValue(row.problem)) << error.what();
        }
    }
}

// The message is the problem kind and a path with zero-based indexes. A key from the document
// appears in it only if it is plain; one with a line break is shown as "?", so a document cannot
// put extra lines into a log.
TEST(LocationCatalog, RefusalNamesThePlaceButNoOutsideText) {
    struct Row {
        const char* name;
        std::function<void(json&)> edit;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"latitude", [](json& d) { d["entries"][3]["latitude"] = 91; },
         "location catalog refused: value at entries[3].latitude"},
        {"alias", [](json& d) { firstEntry(d)["aliases"][1] = ""; },
         "location catalog refused: length at entries[0].aliases[1]"},
        {"second country of one Russian name",
         [](json& d) {
             // The fixture has three countries, so the added one is countries[3]. The path points
             // at the later of the two equal names, not at the first.
             d["countries"].push_back({{"code", "AT"}, {"ru", "Германия"}, {"en", "Austria"}});
         },
         "location catalog refused: value at countries[3].ru"},
        {"plain unknown key", [](json& d) { d["labels"][1]["de"] = "x"; },
         "location catalog refused: keys at labels[1].de"},
        {"unknown key with a line break", [](json& d) { d["countries"][0]["a\nb"] = "x"; },
         "location catalog refused: keys at countries[0].?"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json document = fixture();
        row.edit(document);
        try {
            LocationCatalog::parse(document.dump());
            ADD_FAILURE() << "accepted";
        } catch (const LocationCatalogError& error) {
            // The whole text is compared, so any value from the document that slipped into the
            // message would fail the row.
            EXPECT_STREQ(error.what(), row.message.c_str());
        }
    }
}

// The counterpart of the refusal table: values exactly on a limit must be accepted, so a check
// that is one too strict fails here. A refusal throws out of parse() and fails the test.
TEST(LocationCatalog, AcceptsValuesAtEachLimit) {
    json document = fixture();
    json& entry = firstEntry(document);
    entry["latitude"] = -90;
    entry["longitude"] = 180;
    entry["city"] = [] {
        std::string city;
        // The limit counts bytes, not letters: maxTextBytes / 2 letters of two bytes each fill it
        // exactly. The size check after parsing would fail if the limit became odd.
        for (std::size_t i = 0; i < LocationCatalog::maxTextBytes / 2; ++i) {
            city += "ж"; // two bytes each
        }
        return city;
    }();
    // Fills the list to the limit first; the next assignment replaces an item and does not add
    // one, so the count stays at the limit.
    entry["aliases"] = std::vector<std::string>(LocationCatalog::maxAliases, "a");
    // Next to the refused controls: a narrow no-break space, U+2027 and U+206A are text.
    entry["aliases"][0] = "Frankfurt\u202Fam\u2027Main\u206A";
    // This entry takes the opposite ends, 90 and -180, so that together with the first entry's -90
    // and 180 all four ends of the coordinate ranges are tried. Here they are written as
    // fractions, there as integers.
    document["entries"][1]["latitude"] = 90.0;
    document["entries"][1]["longitude"] = -180.0;
    LocationCatalog read = LocationCatalog::parse(document.dump());
    EXPECT_EQ(read.entries()[0].city.size(), LocationCatalog::maxTextBytes);
    EXPECT_EQ(read.entries()[0].aliases[0], "Frankfurt\u202Fam\u2027Main\u206A");
    EXPECT_DOUBLE_EQ(read.entries()[0].latitude, -90);
    EXPECT_DOUBLE_EQ(read.entries()[1].longitude, -180);
}

} // namespace
} // namespace quenvar
