#include "QuenvarVPN/ui/InterfaceLanguage.h"

#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/shell/LanguageTables.h"

#include <QQmlEngine>
#include <QVariantMap>

namespace quenvar {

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
    const bool changed = language != this->language();
    const std::string code = language.toStdString();
    userDefaults_->set("appLanguage", code);
    userDefaults_->set("AppleLanguages", SettingStringList{code});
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
