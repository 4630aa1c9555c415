/*
 * Gives two settings objects a store whose writes throw and checks that their setters keep the
 * exception to themselves. After a failed write the getters must report the earlier value and no
 * change signal may have been sent, so the interface does not show a choice that was not saved.
 */
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/ui/InterfaceLanguage.h"
#include "QuenvarVPN/ui/SidebarLayout.h"

#include <QQmlEngine>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// A settings file that cannot be written: every write throws, as the JSON file's store does on a failed write.
class UnwritableStore final : public InMemoryKeyValueStore {
protected:
    // Only writing is replaced; reads stay with the base class and find an empty store.
    void store(std::string, SettingValue) override { throw std::runtime_error("read-only file system"); }
};

TEST(UnwritableSettingsTest, ALanguageThatCannotBeWrittenKeepsTheStoredOneAndThrowsNothing) {
    QQmlEngine engine;
    InterfaceLanguage language(std::make_shared<UnwritableStore>(), engine);
    int announced = 0;
    QObject::connect(&language, &InterfaceLanguage::languageChanged, [&announced] { ++announced; });
    EXPECT_NO_THROW(language.setLanguage(QStringLiteral("en")));
    // With nothing stored the language is "ru", so a setter that kept "en" in memory would be
    // noticed.
    EXPECT_EQ(language.language(), "ru");
    EXPECT_EQ(announced, 0);
}

TEST(UnwritableSettingsTest, ASidebarFormThatCannotBeWrittenKeepsTheStoredOneAndThrowsNothing) {
    SidebarLayout layout(std::make_shared<UnwritableStore>());
    int announced = 0;
    QObject::connect(&layout, &SidebarLayout::compactSidebarChanged, [&announced] { ++announced; });
    // Both signals raise one counter, so a single zero covers both setters.
    QObject::connect(&layout, &SidebarLayout::denseSidebarChanged, [&announced] { ++announced; });
    EXPECT_NO_THROW(layout.setCompactSidebar(true));
    EXPECT_NO_THROW(layout.setDenseSidebar(true));
    EXPECT_FALSE(layout.compactSidebar());
    EXPECT_FALSE(layout.denseSidebar());
    EXPECT_EQ(announced, 0);
}

} // namespace
} // namespace quenvar
