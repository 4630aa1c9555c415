/*
 * Answers Qt's translation lookups from the localized() tables, through one translator that the
 * application owns as its parent. A call made before the application exists installs nothing and
 * leaves the way open for a later one.
 */
#include "QuenvarVPN/ui/LocalizedTranslator.h"

#include "QuenvarCore/base/Localized.h"

#include <QCoreApplication>

namespace quenvar {

QString LocalizedTranslator::translate(const char*, const char* sourceText, const char*, int) const {
    if (sourceText == nullptr || *sourceText == '\0') {
        return {};
    }
    return QString::fromStdString(localized(sourceText));
}

void installLocalizedTranslator() {
    static LocalizedTranslator* installed = nullptr;
    if (installed != nullptr || QCoreApplication::instance() == nullptr) {
        return;
    }
    installed = new LocalizedTranslator(QCoreApplication::instance());
    QCoreApplication::installTranslator(installed);
}

} // namespace quenvar
