#pragma once

#include "QuenvarVPN/shell/UrlOpener.h"

#include <QObject>
#include <string>
#include <string_view>

namespace quenvar {

// The three destinations of the Help menu, settings of the build (QUENVAR_SUPPORT_URL, QUENVAR_BOT_URL,
// QUENVAR_WEBSITE_URL).
struct HelpLinks {
    std::string support;            // the service's Telegram channel
    std::string botAndSubscription; // the service's Telegram bot, where subscriptions are obtained
    std::string website;            // the project's web site

    static HelpLinks standard();
};

// The Help menu's actions (QML: HelpMenu.openSupport() ...). Their titles are the keys "ui.support",
// "ui.botAndSubscription" and "ui.quenvarVpnWebsite", a separator before the last. An address that does not parse as a
// URL opens nothing.
class HelpMenu : public QObject {
    Q_OBJECT

public:
    HelpMenu(HelpLinks links, UrlOpener& opener, QObject* parent = nullptr);

    Q_INVOKABLE void openSupport();
    Q_INVOKABLE void openBotAndSubscription();
    Q_INVOKABLE void openWebsite();

private:
    void open(std::string_view address);

    HelpLinks links_;
    UrlOpener& opener_;
};

} // namespace quenvar
