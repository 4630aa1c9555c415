#pragma once

#include <QObject>
#include <string>

namespace quenvar {

// Declared only: moc cannot read the concepts in its header.
class KeyValueStore;

// "light" when appAppearance is exactly "light"; otherwise (absent, "Light", anything else) "dark".
std::string storedAppearance(const KeyValueStore& userDefaults);

// The application's light or dark appearance, which every view reads (QML: Appearance.dark). Main thread.
class Appearance : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

public:
    using QObject::QObject;

    bool dark() const noexcept { return dark_; }
    void setDark(bool dark);

signals:
    void darkChanged();

private:
    bool dark_ = true;
};

// Sets the appearance from the stored setting; run once at start, before the first window shows.
void applyAppearance(Appearance& appearance, const KeyValueStore& userDefaults);

} // namespace quenvar
