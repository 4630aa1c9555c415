#include "QuenvarCore/config/AppRoutingMode.h"
#include "QuenvarCore/config/ConnectionBackend.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// The raw values are what the settings file and the helper's documents hold.
TEST(RoutingChoice, ConnectionBackendsInPickerOrderWithTheirStoredForms) {
    std::vector<std::string> raw;
    std::vector<std::string> labels;
    for (ConnectionBackend backend : allConnectionBackends) {
        raw.emplace_back(rawValue(backend));
        labels.emplace_back(displayName(backend));
        EXPECT_EQ(connectionBackendFromRawValue(rawValue(backend)), backend);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"xrayTUN", "singBoxTUN", "systemProxy"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"Xray TUN", "Xray + sing-box TUN", "Системный прокси"}));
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
    for (const char* other : {"", "All", "onlyselected", "direct"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(appRoutingModeFromRawValue(other), std::nullopt);
    }
}

} // namespace
} // namespace quenvar
