#pragma once

#include <QObject>
#include <QString>

namespace quenvar {

// `localized` for QML (Localization.localized("ui.support")): the one lookup the C++ code uses too.
class Localization : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE QString localized(const QString& key) const;
};

} // namespace quenvar
