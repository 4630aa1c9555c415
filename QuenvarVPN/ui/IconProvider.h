#pragma once

#include <QQuickImageProvider>

namespace quenvar {

// "image://icon/NAME/RRGGBB": the bundled outline icon NAME drawn in that colour at the requested size (24 x 24
// without one); "image://icon/NAME" draws it in its own colours (the application icon). The software renderer has no
// colour effects, so the tint is applied here. An unknown name, a name outside [a-z0-9-] or a colour that is not six
// hex digits gives a null image.
class IconProvider final : public QQuickImageProvider {
public:
    IconProvider();

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    static constexpr int defaultSize = 24;
};

} // namespace quenvar
