/*
 * Computes the views' colours on demand from the dark flag and, for some, the contrast switch. No
 * colour is stored: paletteChanged tells QML to ask the getters again. The accessibility switches
 * are cached, read by the constructor and again by refreshAccessibility. QML gets the instance
 * through a property on its engine, so attachTheme has to run before the engine first asks for the
 * singleton.
 */
#include "QuenvarVPN/ui/Theme.h"

#include "QuenvarVPN/shell/Appearance.h"

#include <QProcess>
#include <QQmlEngine>

namespace quenvar {
namespace {

constexpr int gsettingsMilliseconds = 500;
constexpr const char* themeProperty = "quenvarTheme";

// One key's value as gsettings prints it ("true", "false"); empty when it cannot be read.
QString gsettingsValue(const QString& schema, const QString& key) {
    QProcess process;
    process.setProgram(QStringLiteral("/usr/bin/gsettings"));
    process.setArguments({QStringLiteral("get"), schema, key});
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    // Failing to start, running past the limit, crashing and a non-zero exit code all end in the
    // empty answer. A hung process can hold the caller for 500 ms here and up to 500 ms more in
    // the wait after the kill, for each key.
    if (!process.waitForFinished(gsettingsMilliseconds) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(gsettingsMilliseconds);
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QColor pick(bool dark, const char* darkColour, const char* lightColour) {
    return QColor(QString::fromLatin1(dark ? darkColour : lightColour));
}

} // namespace

DesktopAccessibility readGnomeAccessibility() {
    DesktopAccessibility accessibility;
    // The two keys have opposite senses, so one is compared with "false" and the other with
    // "true". An empty answer matches neither and leaves both switches off.
    accessibility.reduceMotion = gsettingsValue(QStringLiteral("org.gnome.desktop.interface"),
                                                QStringLiteral("enable-animations")) == QStringLiteral("false");
    accessibility.increaseContrast = gsettingsValue(QStringLiteral("org.gnome.desktop.a11y.interface"),
                                                    QStringLiteral("high-contrast")) == QStringLiteral("true");
    return accessibility;
}

Theme::Theme(Appearance& appearance, DesktopAccessibilityReader accessibility, QObject* parent)
    : QObject(parent)
    , appearance_(appearance)
    , reader_(std::move(accessibility)) {
    if (reader_) {
        accessibility_ = reader_();
    }
    connect(&appearance_, &Appearance::darkChanged, this, &Theme::paletteChanged);
}

Theme* Theme::create(QQmlEngine* engine, QJSEngine*) {
    auto* theme = qobject_cast<Theme*>(engine->property(themeProperty).value<QObject*>());
    if (theme != nullptr) {
        // Without this the engine would take ownership of the singleton it gets from create() and
        // delete an object that belongs to C++.
        QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
    }
    return theme;
}

bool Theme::dark() const noexcept {
    // An override wins even when it is false; clearing it to nullopt returns to the stored
    // appearance.
    return darkOverride_.value_or(appearance_.dark());
}

void Theme::setDarkOverride(std::optional<bool> dark) {
    if (darkOverride_ == dark) {
        return;
    }
    darkOverride_ = dark;
    emit paletteChanged();
}

QColor Theme::controlAccent() const {
    return QColor(0x0a, 0x7a, 0xff);
}

QColor Theme::windowBackground() const {
    return pick(dark(), "#15171c", "#f3f4f7");
}

QColor Theme::textBackground() const {
    return pick(dark(), "#1e2127", "#ffffff");
}

QColor Theme::controlBackground() const {
    return pick(dark(), "#262a31", "#ffffff");
}

QColor Theme::primary() const {
    return pick(dark(), "#f2f4f8", "#14161b");
}

QColor Theme::secondary() const {
    // More contrast moves the secondary text towards the primary one: in dark mode from #9aa3b2 to
    // #c9cfd9, with primary at #f2f4f8.
    if (increaseContrast()) {
        return pick(dark(), "#c9cfd9", "#3a414d");
    }
    return pick(dark(), "#9aa3b2", "#5b6474");
}

QColor Theme::separator() const {
    if (increaseContrast()) {
        return pick(dark(), "#6b7280", "#8a93a3");
    }
    return pick(dark(), "#2c313b", "#dfe3ea");
}

QColor Theme::red() const {
    return pick(dark(), "#ff453a", "#d70015");
}

QColor Theme::green() const {
    return pick(dark(), "#32d74b", "#248a3d");
}

QColor Theme::orange() const {
    return pick(dark(), "#ff9f0a", "#c93400");
}

QString Theme::fontFamily() const {
    return QStringLiteral("DejaVu Sans");
}

QString Theme::icon(const QString& name, const QColor& colour) const {
    // name() gives "#0a7aff" for the accent; mid(1) drops the "#", which would otherwise start a
    // URL fragment and cut the colour off the path.
    return QStringLiteral("image://icon/%1/%2").arg(name, colour.name(QColor::HexRgb).mid(1));
}

void Theme::refreshAccessibility() {
    if (!reader_) {
        return;
    }
    const DesktopAccessibility read = reader_();
    if (read.reduceMotion == accessibility_.reduceMotion && read.increaseContrast == accessibility_.increaseContrast) {
        return;
    }
    // Compared before the cache is overwritten. The new values are then stored ahead of the
    // signals, so that bindings woken by them read the new state. A change of motion alone leaves
    // the palette signal out.
    const bool contrastChanged = read.increaseContrast != accessibility_.increaseContrast;
    accessibility_ = read;
    emit accessibilityChanged();
    if (contrastChanged) {
        emit paletteChanged();
    }
}

void attachTheme(QQmlEngine& engine, Theme& theme) {
    engine.setProperty(themeProperty, QVariant::fromValue<QObject*>(&theme));
}

} // namespace quenvar
