/*
 * Asks an icon provider for images by ids of the form name/rrggbb and judges the result by its
 * pixels. `coverage` reduces a picture to two counts, which the first test reads in opposite ways:
 * no pixel off colour for a tinted icon, some for the application icon, whose id carries no
 * colour. The second test goes through ids that miss the form and expects a null image for each.
 */
#include "QuenvarVPN/ui/IconProvider.h"

#include <QImage>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

struct Coverage {
    int painted = 0;
    int offColour = 0;
};

// How many pixels carry paint, and how many of those are not `colour`.
Coverage coverage(const QImage& premultiplied, QColor colour) {
    // The conversion undoes the premultiplication. Stored premultiplied, a red of 255 at half
    // alpha is about 128 and would be counted as off colour.
    const QImage image = premultiplied.convertToFormat(QImage::Format_ARGB32);
    Coverage result;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = QColor::fromRgba(image.pixel(x, y));
            if (pixel.alpha() == 0) {
                continue;
            }
            ++result.painted;
            // Faint pixels count as painted but their colour is not compared: at alpha 10 one step
            // of a premultiplied channel becomes about 25 after the division, far beyond the
            // tolerance of 8.
            if (pixel.alpha() > 64 &&
                (std::abs(pixel.red() - colour.red()) > 8 || std::abs(pixel.green() - colour.green()) > 8 ||
                 std::abs(pixel.blue() - colour.blue()) > 8)) {
                ++result.offColour;
            }
        }
    }
    return result;
}

TEST(IconProviderTest, AnIconIsDrawnInTheAskedColourAtTheAskedSize) {
    IconProvider provider;
    QSize size;
    const QImage tinted = provider.requestImage(QStringLiteral("power/ff3b30"), &size, QSize(40, 40));
    ASSERT_FALSE(tinted.isNull());
    EXPECT_EQ(size, QSize(40, 40));
    const Coverage red = coverage(tinted, QColor(0xff, 0x3b, 0x30));
    EXPECT_GT(red.painted, 40);
    EXPECT_EQ(red.offColour, 0);

    EXPECT_EQ(provider.requestImage(QStringLiteral("settings/00ff00"), &size, QSize()).size(), QSize(24, 24));
    // The application icon keeps its own colours.
    const QImage own = provider.requestImage(QStringLiteral("app-icon"), &size, QSize(64, 64));
    ASSERT_FALSE(own.isNull());
    // Against black, a pixel is off colour once one channel exceeds 8, so an icon tinted into a
    // black silhouette would fail here.
    EXPECT_GT(coverage(own, Qt::black).offColour, 0);
}

TEST(IconProviderTest, NamesAndColoursOutsideTheFormGiveNoImage) {
    IconProvider provider;
    for (const char* id : {"", "nope/ffffff", "../icons/power/ffffff", "Power/ffffff", "power/fffff", "power/+fffff",
                           "power/gggggg", "power/ffffff/x", "power/", ":/Quenvar/Ui/icons/power"}) {
        SCOPED_TRACE(id);
        QSize size(-1, -1);
        EXPECT_TRUE(provider.requestImage(QString::fromLatin1(id), &size, QSize(24, 24)).isNull());
    }
}

} // namespace
} // namespace quenvar
