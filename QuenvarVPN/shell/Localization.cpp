#include "QuenvarVPN/shell/Localization.h"

#include "QuenvarCore/base/Localized.h"

namespace quenvar {

QString Localization::localized(const QString& key) const {
    return QString::fromStdString(quenvar::localized(key.toStdString()));
}

} // namespace quenvar
