/*
 * Drives a Theme from its two inputs, the Appearance it is built on and a function that reads the
 * desktop's accessibility switches. The tests check the scheme that results from a stored setting,
 * when the function is called and which signals follow, and how an override wins over the
 * Appearance until it is cleared. Window and text colours are judged by brightness, so their exact
 * shades may change.
 */
#include "QuenvarVPN/ui/Theme.h"

#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/shell/Appearance.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(ThemeTest, ThePaletteFollowsTheStoredAppearanceAndTheAccentStays) {
    struct Row {
        const char* stored;
        bool dark;
    };
    // Only the exact word `light` gives the light scheme; a capital letter or a missing setting
    // leaves it dark.
    for (const Row row : {Row{"light", false}, Row{"dark", true}, Row{"Light", true}, Row{"", true}}) {
        SCOPED_TRACE(row.stored);
        InMemoryKeyValueStore defaults;
        // A row without text leaves the key unset, so it tests the default and not a stored value.
        if (*row.stored != '\0') {
            defaults.set("appAppearance", std::string(row.stored));
        }
        Appearance appearance;
        applyAppearance(appearance, defaults);
        Theme theme(appearance, {});
        EXPECT_EQ(theme.dark(), row.dark);
        // Dark text on a light window, light text on a dark one.
        EXPECT_EQ(qGray(theme.windowBackground().rgb()) > 128, !row.dark);
        EXPECT_EQ(qGray(theme.primary().rgb()) > 128, row.dark);
        EXPECT_EQ(theme.controlAccent(), QColor(0x0a, 0x7a, 0xff));
        // Holds although the theme was given no function to read the desktop with.
        EXPECT_TRUE(theme.reduceTransparency());
    }
}

TEST(ThemeTest, TheDesktopsSwitchesAreReadAtStartAndOnEachActivation) {
    DesktopAccessibility desktop{true, false};
    int reads = 0;
    Appearance appearance;
    // Captures by reference, so a later change of `desktop` is there to be read, but the theme
    // learns of it only at its next refresh.
    Theme theme(appearance, [&] {
        ++reads;
        return desktop;
    });
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(theme.reduceMotion());
    EXPECT_FALSE(theme.increaseContrast());
    const QColor ordinarySecondary = theme.secondary();

    int accessibility = 0;
    int palette = 0;
    QObject::connect(&theme, &Theme::accessibilityChanged, [&accessibility] { ++accessibility; });
    QObject::connect(&theme, &Theme::paletteChanged, [&palette] { ++palette; });
    // The switches are read again, but equal values announce nothing.
    theme.refreshAccessibility();
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(accessibility, 0);

    // Both switches change at once, yet one refresh sends each signal once.
    desktop = {false, true};
    theme.refreshAccessibility();
    EXPECT_FALSE(theme.reduceMotion());
    EXPECT_TRUE(theme.increaseContrast());
    EXPECT_EQ(accessibility, 1);
    // More contrast changes colours the views draw with.
    EXPECT_EQ(palette, 1);
    EXPECT_NE(theme.secondary(), ordinarySecondary);

    appearance.setDark(false);
    // A change of the appearance reaches the palette without a refresh.
    EXPECT_EQ(palette, 2);
}

TEST(ThemeTest, TheRenderPicturesSchemeOverridesTheStoredOne) {
    Appearance appearance;
    Theme theme(appearance, {});
    theme.setDarkOverride(false);
    EXPECT_FALSE(theme.dark());
    appearance.setDark(false);
    // The appearance is light by now, so a dark result can come only from the override.
    theme.setDarkOverride(true);
    EXPECT_TRUE(theme.dark());
    theme.setDarkOverride(std::nullopt);
    EXPECT_FALSE(theme.dark());
}

TEST(ThemeTest, IconSourcesNameTheColourAsSixDigits) {
    Appearance appearance;
    Theme theme(appearance, {});
    EXPECT_EQ(theme.icon("power", QColor(0x0a, 0x7a, 0xff)), "image://icon/power/0a7aff");
    // The alpha is the item's to set: it is not part of the source.
    EXPECT_EQ(theme.icon("x", QColor(255, 255, 255, 20)), "image://icon/x/ffffff");
}

} // namespace
} // namespace quenvar
