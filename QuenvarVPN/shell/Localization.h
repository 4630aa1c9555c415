#pragma once

#include <QObject>
#include <QString>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quenvar {

// `localized` for QML (Localization.localized("ui.support")): the one lookup the C++ code uses too.
class Localization : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE QString localized(const QString& key) const;
};

// The format text of `key` with each "%@" replaced by the next argument, in order; an argument's own text is never
// scanned again, a "%@" without an argument is left as it is and a spare argument is dropped.
std::string formatLocalized(std::string_view key, std::initializer_list<std::string_view> arguments);

} // namespace quenvar
