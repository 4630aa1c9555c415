/*
 * Draws the main view into an image without showing a window and saves it as a PNG. The snapshot
 * function runs the steps in order: build the window, grab its picture, write the file. Each step
 * that fails ends the run with a reason text. The window is local to that call, so it is destroyed
 * before the caller's engine.
 */
#include "QuenvarVPN/shell/RenderPreview.h"

#include "QuenvarVPN/ui/Theme.h"

#include <QQmlComponent>
#include <QQuickItem>
#include <QSaveFile>
#include <QVariantMap>

namespace quenvar {

std::unique_ptr<QQuickWindow> buildRenderPreview(QQmlEngine& engine, bool dark) {
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Quenvar/Ui/ContentView.qml")));
    auto window = std::make_unique<QQuickWindow>();
    window->resize(renderPreviewWidth, renderPreviewHeight);
    window->setColor(dark ? Qt::black : Qt::white);
    // The scheme is set before the view is created, so the view's bindings start with the right
    // colours.
    if (Theme* theme = Theme::create(&engine, nullptr)) {
        theme->setDarkOverride(dark);
    }
    QObject* object = component.createWithInitialProperties({{"preview", true}});
    auto* view = qobject_cast<QQuickItem*>(object);
    if (view == nullptr) {
        delete object;
        return nullptr;
    }
    // The window owns the view: it goes with the window.
    view->setParent(window->contentItem());
    // The QObject parent only settles ownership; without this visual parent the view would not be
    // drawn.
    view->setParentItem(window->contentItem());
    view->setSize(QSizeF(renderPreviewWidth, renderPreviewHeight));
    return window;
}

QImage grabRenderPreview(QQuickWindow& window) {
    // The software renderer grabs a window that was never exposed.
    return window.grabWindow();
}

QString renderPreviewSnapshot(const QString& path, QQmlEngine& engine, bool dark) {
    const std::unique_ptr<QQuickWindow> window = buildRenderPreview(engine, dark);
    if (!window) {
        return QStringLiteral("the main view could not be built");
    }
    const QImage picture = grabRenderPreview(*window);
    if (picture.isNull()) {
        return QStringLiteral("the main view could not be drawn");
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    // The commit runs only after a complete encoding, so a failed save leaves an existing file at
    // the path untouched.
    if (!picture.save(&file, "PNG") || !file.commit()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason.isEmpty() ? QStringLiteral("PNG encoding failed") : reason;
    }
    return {};
}

} // namespace quenvar
