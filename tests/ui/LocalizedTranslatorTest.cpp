#include "QuenvarVPN/ui/LocalizedTranslator.h"

#include "QuenvarCore/base/Localized.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(LocalizedTranslatorTest, EveryContextAnswersWithTheLookupOfTheMoment) {
    installLocalizedTranslator();
    std::string language = "ru";
    setLocalizedLookup([&language](std::string_view key) {
        return key == "ui.ok" ? (language == "en" ? std::string("OK, en") : std::string("Хорошо")) : std::string(key);
    });
    EXPECT_EQ(QCoreApplication::translate("WelcomeView", "ui.ok"), QStringLiteral("Хорошо"));
    EXPECT_EQ(QCoreApplication::translate("", "ui.ok"), QStringLiteral("Хорошо"));
    language = "en";
    EXPECT_EQ(QCoreApplication::translate("Main", "ui.ok"), QStringLiteral("OK, en"));
    // A text that no table holds comes back as it is.
    EXPECT_EQ(QCoreApplication::translate("Main", "Не подключено"), QStringLiteral("Не подключено"));
    // Installed once: a second call adds no second translator that would answer first.
    installLocalizedTranslator();
    EXPECT_EQ(QCoreApplication::translate("Main", "ui.ok"), QStringLiteral("OK, en"));
    setLocalizedLookup({});
    EXPECT_EQ(QCoreApplication::translate("Main", "ui.ok"), QStringLiteral("ui.ok"));
}

} // namespace
} // namespace quenvar
