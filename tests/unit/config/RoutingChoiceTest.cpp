/*
 * Pins down the two stored routing choices, connection backend and application mode: their raw
 * texts, their labels, their order and how they are read back from a key-value store. The first
 * two tests walk the lists of all values and compare whole sequences, so adding, renaming or
 * reordering a value shows up here. The last test fills an in-memory store per row and reads both
 * choices from it, including settings that hold a list of applications but no mode.
 */
#include "QuenvarCore/config/AppRoutingMode.h"
#include "QuenvarCore/config/ConnectionBackend.h"
#include "QuenvarCore/platform/KeyValueStore.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// The raw values are what the settings file and the helper's documents hold.
TEST(RoutingChoice, ConnectionBackendsInPickerOrderWithTheirStoredForms) {
    // Collected in list order and compared as a whole, so the order is tested together with the
    // texts.
    std::vector<std::string> raw;
    std::vector<std::string> labels;
    for (ConnectionBackend backend : allConnectionBackends) {
        raw.emplace_back(rawValue(backend));
        labels.emplace_back(displayName(backend));
        // Every value has to survive the round trip through its stored text; otherwise a saved
        // choice would be lost on the next read.
        EXPECT_EQ(connectionBackendFromRawValue(rawValue(backend)), backend);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"xrayTUN", "singBoxTUN", "systemProxy"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"Xray TUN", "Xray + sing-box TUN", "Системный прокси"}));
    // Parsing is exact: a capital letter, a trailing space or an index in place of the name gives
    // no value.
    for (const char* other : {"", "XrayTUN", "xrayTUN ", "singbox", "0"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(connectionBackendFromRawValue(other), std::nullopt);
    }
}

TEST(RoutingChoice, AppRoutingModesInRadioOrderWithTheirStoredForms) {
    std::vector<std::string> raw;
    std::vector<std::string> labels;
    for (AppRoutingMode mode : allAppRoutingModes) {
        raw.emplace_back(rawValue(mode));
        labels.emplace_back(displayName(mode));
        EXPECT_EQ(appRoutingModeFromRawValue(rawValue(mode)), mode);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"all", "bypass", "onlySelected"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"Без правил приложений", "Выбранные приложения напрямую",
                                                "Только выбранные через VPN"}));
    // "onlyselected" is refused because case counts here too.
    for (const char* other : {"", "All", "onlyselected", "direct"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(appRoutingModeFromRawValue(other), std::nullopt);
    }
}

struct SavedRow {
    const char* name;
    // Writes the row's settings into a new store. A function is used because the values have
    // different types: text, integer, boolean or list.
    std::function<void(KeyValueStore&)> stored;
    ConnectionBackend backend;
    AppRoutingMode mode;
};

// Stored values of another type or an unknown text never fail: they fall back like a missing key.
TEST(RoutingChoice, SavedChoicesFallBackOnMissingUnknownAndLegacyValues) {
    // The mode is decided in steps. A readable stored mode wins; without one, a non-empty list of
    // application paths means bypass; with neither, the mode is all. A list stored as a single
    // string does not count as a list. The backend does not depend on the list and falls back to
    // Xray TUN.
    const SavedRow rows[] = {
        {"nothing stored", [](KeyValueStore&) {}, ConnectionBackend::xrayTUN, AppRoutingMode::all},
        {"stored choices",
         [](KeyValueStore& d) {
             d.set("connectionBackend", "systemProxy");
             d.set("appRoutingMode", "onlySelected");
         },
         ConnectionBackend::systemProxy, AppRoutingMode::onlySelected},
        {"unknown texts",
         [](KeyValueStore& d) {
             d.set("connectionBackend", "SingBoxTUN");
             d.set("appRoutingMode", "direct");
         },
         ConnectionBackend::xrayTUN, AppRoutingMode::all},
        {"other types",
         [](KeyValueStore& d) {
             // An integer is not taken as an index into the list of backends, nor true as a mode.
             d.set("connectionBackend", std::int64_t{1});
             d.set("appRoutingMode", true);
         },
         ConnectionBackend::xrayTUN, AppRoutingMode::all},
        {"legacy application list without a mode",
         [](KeyValueStore& d) { d.set("directApplicationPaths", SettingStringList{"/usr/bin/firefox"}); },
         ConnectionBackend::xrayTUN, AppRoutingMode::bypass},
        {"legacy list with an unknown mode",
         [](KeyValueStore& d) {
             d.set("appRoutingMode", "");
             d.set("directApplicationPaths", SettingStringList{"/usr/bin/firefox"});
         },
         ConnectionBackend::xrayTUN, AppRoutingMode::bypass},
        {"empty legacy list", [](KeyValueStore& d) { d.set("directApplicationPaths", SettingStringList{}); },
         ConnectionBackend::xrayTUN, AppRoutingMode::all},
        {"legacy list of another type", [](KeyValueStore& d) { d.set("directApplicationPaths", "/usr/bin/firefox"); },
         ConnectionBackend::xrayTUN, AppRoutingMode::all},
        {"stored mode wins over the list",
         [](KeyValueStore& d) {
             // The list alone would give bypass, so this row shows that the stored mode is looked
             // at first.
             d.set("appRoutingMode", "all");
             d.set("directApplicationPaths", SettingStringList{"/usr/bin/firefox"});
         },
         ConnectionBackend::xrayTUN, AppRoutingMode::all},
    };
    for (const SavedRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Created anew for each row, so that no key from an earlier row can influence the
        // fallbacks.
        InMemoryKeyValueStore defaults;
        row.stored(defaults);
        EXPECT_EQ(savedConnectionBackend(defaults), row.backend);
        EXPECT_EQ(savedAppRoutingMode(defaults), row.mode);
    }
}

} // namespace
} // namespace quenvar
