#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QtQml/qqmlregistration.h>
#include <vector>

class QKeyEvent;
class QMouseEvent;
class QQuickWindow;

namespace quenvar {

// A probe sees the window's presses and keys before the items do and never consumes them; only the keyboard
// commands consume the keys of their table.
class WindowEventProbe {
public:
    virtual ~WindowEventProbe() = default;
    virtual void windowPressed(const QMouseEvent&) {}
    virtual void windowKeyPressed(const QKeyEvent&) {}
};

// A key handler that may consume: true means the key press goes no further.
class WindowKeyHandler {
public:
    virtual ~WindowKeyHandler() = default;
    virtual bool handleWindowKey(const QKeyEvent& event) = 0;
};

// The one event filter of a QQuickWindow, made on the first use and owned by the window. In-window popups (the
// alerts and the settings stand-in) belong to the window; a dialog with a window of its own is not seen.
class WindowEventMonitor final : public QObject {
    Q_OBJECT

public:
    static WindowEventMonitor& of(QQuickWindow& window);

    void add(WindowEventProbe& probe);
    void remove(WindowEventProbe& probe);
    void setKeyHandler(WindowKeyHandler* handler);
    WindowKeyHandler* keyHandler() const noexcept { return keyHandler_; }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit WindowEventMonitor(QQuickWindow& window);

    QQuickWindow& window_;
    std::vector<WindowEventProbe*> probes_;
    WindowKeyHandler* keyHandler_ = nullptr;
};

// The item's visible area in scene coordinates: its rectangle clipped by every ancestor that clips. Empty for an
// item that is not visible.
QRectF visibleSceneRect(const QQuickItem& item);

// An item that joins its window's monitor while it is in a window.
class WindowProbeItem : public QQuickItem, public WindowEventProbe {
    Q_OBJECT

public:
    explicit WindowProbeItem(QQuickItem* parent = nullptr);
    ~WindowProbeItem() override;

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    // Whether a press lands inside the item's visible area.
    bool pressInside(const QMouseEvent& event) const;

private:
    void join(QQuickWindow* window);

    QPointer<QQuickWindow> joined_;
};

// Runs `pressed` when the left button goes down inside the item's visible area.
class ControlPressObserver : public WindowProbeItem {
    Q_OBJECT
    QML_ELEMENT

public:
    using WindowProbeItem::WindowProbeItem;
    void windowPressed(const QMouseEvent& event) override;

signals:
    void pressed();
};

// keyboardNavigation: true after a key press in the window, false after a left or right click there.
class ControlInputModality : public WindowProbeItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        bool keyboardNavigation READ keyboardNavigation WRITE setKeyboardNavigation NOTIFY keyboardNavigationChanged)

public:
    using WindowProbeItem::WindowProbeItem;
    bool keyboardNavigation() const noexcept { return keyboardNavigation_; }
    void setKeyboardNavigation(bool keyboardNavigation);
    void windowPressed(const QMouseEvent& event) override;
    void windowKeyPressed(const QKeyEvent& event) override;

signals:
    void keyboardNavigationChanged();

private:
    bool keyboardNavigation_ = false;
};

// Over a text field: the I-beam over its area, focus into the field on a click inside (while enabled), out of it on
// a click elsewhere in the window unless something else took the focus first. Takes no clicks itself.
class FieldFocusRegion : public WindowProbeItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool focused READ focused WRITE setFocused NOTIFY focusedChanged)

public:
    explicit FieldFocusRegion(QQuickItem* parent = nullptr);
    bool focused() const noexcept { return focused_; }
    void setFocused(bool focused);
    void windowPressed(const QMouseEvent& event) override;

signals:
    void focusedChanged();

private:
    bool focused_ = false;
};

} // namespace quenvar
