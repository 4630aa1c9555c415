#pragma once

#include <QLocale>
#include <QObject>
#include <QVariantList>
#include <memory>

class QQmlEngine;

namespace quenvar {

class KeyValueStore;

// The interface language (QML: InterfaceLanguage.language), "ru" or "en" as `interfaceLanguage` reads it. A change
// writes appLanguage and AppleLanguages (a list of that one code) and retranslates the engine's texts at once.
class InterfaceLanguage : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    // The window's locale, made from the stored code: controls and popups of the window follow it.
    Q_PROPERTY(QLocale locale READ locale NOTIFY languageChanged)
    Q_PROPERTY(QVariantList options READ options CONSTANT)

public:
    InterfaceLanguage(std::shared_ptr<KeyValueStore> userDefaults, QQmlEngine& engine, QObject* parent = nullptr);

    QString language() const;
    QLocale locale() const;
    // A code other than "ru" and "en" writes nothing.
    void setLanguage(const QString& language);
    // The picker's entries in order: {title, value} of Russian and English.
    static QVariantList options();

signals:
    void languageChanged();

private:
    std::shared_ptr<KeyValueStore> userDefaults_;
    QQmlEngine& engine_;
};

} // namespace quenvar
