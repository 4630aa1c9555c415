/*
 * Reads and changes the interface language, with the settings store as the only place it is kept.
 * Reads go to the store, so a change is written first, then the engine retranslates, then the
 * signal goes out.
 */
#include "QuenvarVPN/ui/InterfaceLanguage.h"

#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/shell/LanguageTables.h"

#include <QQmlEngine>
#include <QVariantMap>

namespace quenvar {

// The engine is held by reference and must outlive this object; the store must not be null.
InterfaceLanguage::InterfaceLanguage(std::shared_ptr<KeyValueStore> userDefaults, QQmlEngine& engine, QObject* parent)
    : QObject(parent)
    , userDefaults_(std::move(userDefaults))
    , engine_(engine) {}

QString InterfaceLanguage::language() const {
    return QString::fromStdString(interfaceLanguage(*userDefaults_));
}

QLocale InterfaceLanguage::locale() const {
    return QLocale(language());
}

void InterfaceLanguage::setLanguage(const QString& language) {
    if (language != QStringLiteral("ru") && language != QStringLiteral("en")) {
        return;
    }
    // Compared before writing, since language() would return the new code afterwards.
    const bool changed = language != this->language();
    const std::string code = language.toStdString();
    try {
        userDefaults_->set("appLanguage", code);
        userDefaults_->set("AppleLanguages", SettingStringList{code});
    } catch (const std::exception& error) {
        // A settings file that cannot be written keeps the language it holds; the choice is logged, not thrown
        // out of a property write.
        DebugLog::error(DebugLog::Component::mac, "interface-language-store", error);
        // The first write may have taken effect before the second threw. If the store now reads as
        // the new language, the interface must follow it.
        if (changed && this->language() == language) {
            engine_.retranslate();
            emit languageChanged();
        }
        return;
    }
    if (changed) {
        engine_.retranslate();
        emit languageChanged();
    }
}

QVariantList InterfaceLanguage::options() {
    return {QVariantMap{{QStringLiteral("title"), QStringLiteral("Русский")}, {QStringLiteral("value"), "ru"}},
            QVariantMap{{QStringLiteral("title"), QStringLiteral("English")}, {QStringLiteral("value"), "en"}}};
}

} // namespace quenvar
