/*
 * Turns an icon id into a drawn image: it splits the id, checks both parts, loads the bundled SVG,
 * renders it on a transparent image and tints it if a colour was given. A step that fails ends in
 * a null image. No state is kept between calls, which matters because Qt may request images from a
 * loader thread.
 */
#include "QuenvarVPN/ui/IconProvider.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <cctype>
#include <optional>

namespace quenvar {
namespace {

constexpr qsizetype maxIconBytes = 64 * 1024;

// Dots and slashes are refused, so the name cannot lead out of the icons directory when it is put
// into the path.
bool isIconName(const QString& name) {
    if (name.isEmpty() || name.size() > 64) {
        return false;
    }
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-')) {
            return false;
        }
    }
    return true;
}

std::optional<QColor> hexColour(const QString& text) {
    if (text.size() != 6) {
        return std::nullopt;
    }
    for (const QChar c : text) {
        // Characters outside Latin-1 convert to 0 and fail the digit test; the second test keeps
        // out the upper half of Latin-1 whatever the C locale says.
        if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1())) || c.unicode() > 0x7f) {
            return std::nullopt;
        }
    }
    // "ff8000" gives red 255, green 128, blue 0, fully opaque.
    return QColor::fromRgb(static_cast<QRgb>(text.toUInt(nullptr, 16)));
}

} // namespace

IconProvider::IconProvider()
    : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const qsizetype slash = id.indexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? id : id.left(slash);
    // A slash makes the colour mandatory: "gear/" has an empty colour and is refused, while "gear"
    // is drawn untinted.
    const std::optional<QColor> colour = slash < 0 ? std::nullopt : hexColour(id.mid(slash + 1));
    if (!isIconName(name) || (slash >= 0 && !colour)) {
        return {};
    }
    QFile file(QStringLiteral(":/Quenvar/Ui/icons/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxIconBytes) {
        return {};
    }
    QSvgRenderer renderer(file.readAll());
    if (!renderer.isValid()) {
        return {};
    }
    const int width = requestedSize.width() > 0 ? requestedSize.width() : defaultSize;
    // A missing height follows the width: 32 x 0 gives 32 x 32, but 0 x 48 gives 24 x 48.
    const int height = requestedSize.height() > 0 ? requestedSize.height() : width;
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    if (colour) {
        // The shape's coverage in the one colour: the outlines use currentColor, which the renderer reads as black.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // SourceIn scales the colour by the alpha already drawn, so empty areas stay transparent
        // and smoothed edges stay soft.
        painter.fillRect(image.rect(), *colour);
    }
    painter.end();
    if (size != nullptr) {
        *size = image.size();
    }
    return image;
}

} // namespace quenvar
