#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace quenvar {

class Appearance;

// The desktop's accessibility switches that change how the views draw and move.
struct DesktopAccessibility {
    bool reduceMotion = false;
    bool increaseContrast = false;
};

// Blocking and quick; called on the main thread at start and on each activation of a window.
using DesktopAccessibilityReader = std::function<DesktopAccessibility()>;

// GNOME's: animations switched off mean reduce motion, the high-contrast switch means increase contrast. A desktop
// without gsettings (or a key it lacks) reads as both off.
DesktopAccessibility readGnomeAccessibility();

// Colours and motion of every view (QML: Theme.primary, Theme.reduceMotion). One fixed accent; the dark and light
// palettes follow the stored appearance; transparency is always reduced: the software renderer has no blur, so the
// solid fallbacks are what the views draw.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark NOTIFY paletteChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY accessibilityChanged)
    Q_PROPERTY(bool increaseContrast READ increaseContrast NOTIFY accessibilityChanged)
    Q_PROPERTY(bool reduceTransparency READ reduceTransparency CONSTANT)
    Q_PROPERTY(QColor controlAccent READ controlAccent CONSTANT)
    Q_PROPERTY(QColor windowBackground READ windowBackground NOTIFY paletteChanged)
    Q_PROPERTY(QColor textBackground READ textBackground NOTIFY paletteChanged)
    Q_PROPERTY(QColor controlBackground READ controlBackground NOTIFY paletteChanged)
    Q_PROPERTY(QColor primary READ primary NOTIFY paletteChanged)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY paletteChanged)
    Q_PROPERTY(QColor separator READ separator NOTIFY paletteChanged)
    Q_PROPERTY(QColor red READ red NOTIFY paletteChanged)
    Q_PROPERTY(QColor green READ green NOTIFY paletteChanged)
    Q_PROPERTY(QColor orange READ orange NOTIFY paletteChanged)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(QString monospacedDigitsFamily READ fontFamily CONSTANT)

public:
    Theme(Appearance& appearance, DesktopAccessibilityReader accessibility, QObject* parent = nullptr);

    // The engine's theme (installUiContext); QML reaches it only through here.
    static Theme* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    bool dark() const noexcept;
    bool reduceMotion() const noexcept { return accessibility_.reduceMotion; }
    bool increaseContrast() const noexcept { return accessibility_.increaseContrast; }
    bool reduceTransparency() const noexcept { return true; }
    QColor controlAccent() const;
    QColor windowBackground() const;
    QColor textBackground() const;
    QColor controlBackground() const;
    QColor primary() const;
    QColor secondary() const;
    QColor separator() const;
    QColor red() const;
    QColor green() const;
    QColor orange() const;
    // The desktop's sans-serif; its tabular digits stand for the monospaced ones.
    QString fontFamily() const;

    // The render picture's scheme, whatever the stored appearance says.
    void setDarkOverride(std::optional<bool> dark);

    // "image://icon/NAME/RRGGBB": the icon in that colour (its alpha is the item's opacity to set).
    Q_INVOKABLE QString icon(const QString& name, const QColor& colour) const;

    // Reads the desktop's switches again; the window calls it whenever it becomes active.
    Q_INVOKABLE void refreshAccessibility();

signals:
    void paletteChanged();
    void accessibilityChanged();

private:
    Appearance& appearance_;
    DesktopAccessibilityReader reader_;
    DesktopAccessibility accessibility_;
    std::optional<bool> darkOverride_;
};

// Makes `theme` the one Theme.create hands the engine's views. The theme outlives the engine.
void attachTheme(QQmlEngine& engine, Theme& theme);

} // namespace quenvar
