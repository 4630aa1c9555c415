#pragma once

#include <QTranslator>

namespace quenvar {

// qsTr(key) in every view answers with `localized(key)`, whatever the context: the language tables are the only
// texts, and the language is read at each call, so QQmlEngine::retranslate() after a change of appLanguage is enough.
class LocalizedTranslator final : public QTranslator {
    Q_OBJECT

public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }
};

// Installs one translator into the application, once per process; later calls do nothing.
void installLocalizedTranslator();

} // namespace quenvar
