/*
 * Passes each URL unchanged to Qt's desktop services.
 */
#include "QuenvarVPN/shell/UrlOpener.h"

#include <QDesktopServices>

namespace quenvar {

void DesktopUrlOpener::open(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

} // namespace quenvar
