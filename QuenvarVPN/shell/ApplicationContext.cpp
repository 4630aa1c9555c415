/*
 * Publishes the application's shared objects to QML under fixed names on the engine's root
 * context, which its other contexts inherit from.
 */
#include "QuenvarVPN/shell/ApplicationContext.h"

#include <QQmlContext>

namespace quenvar {

void installApplicationContext(QQmlEngine& engine, const ApplicationContext& context) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlContext* root = engine.rootContext();
    // Only pointers are stored, so the objects must outlive the engine.
    root->setContextProperty(QStringLiteral("Localization"), &context.localization);
    root->setContextProperty(QStringLiteral("Appearance"), &context.appearance);
    root->setContextProperty(QStringLiteral("HelpMenu"), &context.helpMenu);
    root->setContextProperty(QStringLiteral("ClientModel"), &context.model);
}

} // namespace quenvar
