#pragma once

#include <QImage>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>
#include <memory>

namespace quenvar {

inline constexpr int renderPreviewWidth = 1060;
inline constexpr int renderPreviewHeight = 700;

// The main view of render mode (ContentView on the preview model) in a window that is never shown, 1060 x 700,
// dark or light (the engine's Theme is set to that scheme). The engine must carry the application's context
// (installApplicationContext). Null when the view cannot be built.
std::unique_ptr<QQuickWindow> buildRenderPreview(QQmlEngine& engine, bool dark);

// The picture of that window; a null image when it cannot be grabbed.
QImage grabRenderPreview(QQuickWindow& window);

// Builds, grabs and writes the picture as PNG to `path`, atomically (a temporary file beside it, renamed over it).
// Returns the reason when nothing was written, an empty text on success.
QString renderPreviewSnapshot(const QString& path, QQmlEngine& engine, bool dark);

} // namespace quenvar
