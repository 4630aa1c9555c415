/*
 * Passes a Help menu choice to the URL opener through one shared method that drops unusable
 * addresses. The opener is held by reference, so it must outlive the menu.
 */
#include "QuenvarVPN/shell/HelpMenu.h"

#include "QuenvarVPN/shell/BuildSettings.h"

namespace quenvar {

HelpLinks HelpLinks::standard() {
    return {std::string(buildSettings::supportURL), std::string(buildSettings::botURL),
            std::string(buildSettings::websiteURL)};
}

HelpMenu::HelpMenu(HelpLinks links, UrlOpener& opener, QObject* parent)
    : QObject(parent)
    , links_(std::move(links))
    , opener_(opener) {}

void HelpMenu::openSupport() {
    open(links_.support);
}

void HelpMenu::openBotAndSubscription() {
    open(links_.botAndSubscription);
}

void HelpMenu::openWebsite() {
    open(links_.website);
}

void HelpMenu::open(std::string_view address) {
    const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::StrictMode);
    // Strict parsing still accepts a relative address such as "help" as valid, so the scheme is
    // tested as well.
    if (!url.isValid() || url.scheme().isEmpty()) {
        return;
    }
    opener_.open(url);
}

} // namespace quenvar
