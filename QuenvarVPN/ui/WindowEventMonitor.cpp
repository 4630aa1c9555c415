/*
 * Lets items observe the mouse and key presses of a whole window without taking them from their
 * receivers. One monitor per window filters its events and passes them to the joined probes; only
 * the key handler, asked after them, can stop an event. A probe item joins and leaves as it moves
 * between windows. On top of that, the subclasses report presses inside their area, track whether
 * keyboard or mouse was used last, and keep a field's focus flag.
 */
#include "QuenvarVPN/ui/WindowEventMonitor.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>

namespace quenvar {
namespace {

constexpr const char* monitorProperty = "quenvarEventMonitor";

} // namespace

// The window is the parent, so it deletes the monitor along with itself.
WindowEventMonitor::WindowEventMonitor(QQuickWindow& window)
    : QObject(&window)
    , window_(window) {
    window_.installEventFilter(this);
}

WindowEventMonitor& WindowEventMonitor::of(QQuickWindow& window) {
    // The monitor is kept as a property of the window: the first call creates it, and later calls
    // for the same window find that one.
    auto* monitor = qobject_cast<WindowEventMonitor*>(window.property(monitorProperty).value<QObject*>());
    if (monitor == nullptr) {
        monitor = new WindowEventMonitor(window);
        window.setProperty(monitorProperty, QVariant::fromValue<QObject*>(monitor));
    }
    return *monitor;
}

void WindowEventMonitor::add(WindowEventProbe& probe) {
    // A probe listed twice would get each event twice.
    if (std::find(probes_.begin(), probes_.end(), &probe) == probes_.end()) {
        probes_.push_back(&probe);
    }
}

void WindowEventMonitor::remove(WindowEventProbe& probe) {
    probes_.erase(std::remove(probes_.begin(), probes_.end(), &probe), probes_.end());
}

void WindowEventMonitor::setKeyHandler(WindowKeyHandler* handler) {
    keyHandler_ = handler;
}

bool WindowEventMonitor::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &window_) {
        return false;
    }
    // A probe may leave the window while it handles an event: each runs on a copy of the list, if still joined.
    if (event->type() == QEvent::MouseButtonPress) {
        const auto& press = static_cast<const QMouseEvent&>(*event);
        const std::vector<WindowEventProbe*> probes = probes_;
        for (WindowEventProbe* probe : probes) {
            // Probe items remove themselves when destroyed, so a pointer absent from the live list
            // may be dangling: here its address is compared and not followed. A probe that joins
            // during the loop waits for the next event.
            if (std::find(probes_.begin(), probes_.end(), probe) != probes_.end()) {
                probe->windowPressed(press);
            }
        }
        return false;
    }
    if (event->type() == QEvent::KeyPress) {
        const auto& key = static_cast<const QKeyEvent&>(*event);
        const std::vector<WindowEventProbe*> probes = probes_;
        for (WindowEventProbe* probe : probes) {
            if (std::find(probes_.begin(), probes_.end(), probe) != probes_.end()) {
                probe->windowKeyPressed(key);
            }
        }
        // True keeps the key from the window and its items. The probes have run by then, so they
        // notice even a key that the handler consumes.
        return keyHandler_ != nullptr && keyHandler_->handleWindowKey(key);
    }
    return false;
}

QRectF visibleSceneRect(const QQuickItem& item) {
    if (!item.isVisible() || item.window() == nullptr) {
        return {};
    }
    // Works in scene coordinates. An item 100 high at y 150, inside a clipping ancestor 200 high
    // at the scene's origin, keeps only y 150 to 200. One scrolled fully out ends up empty.
    QRectF visible = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
    for (const QQuickItem* ancestor = item.parentItem(); ancestor != nullptr; ancestor = ancestor->parentItem()) {
        if (ancestor->clip()) {
            visible &= ancestor->mapRectToScene(QRectF(0, 0, ancestor->width(), ancestor->height()));
        }
    }
    return visible;
}

WindowProbeItem::WindowProbeItem(QQuickItem* parent)
    : QQuickItem(parent) {
    // Events come through the monitor, so the item itself takes no buttons or hover and does not
    // block what lies beneath it.
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
}

WindowProbeItem::~WindowProbeItem() {
    // Leaves the monitor, which would otherwise keep a pointer to a destroyed item.
    join(nullptr);
}

void WindowProbeItem::itemChange(ItemChange change, const ItemChangeData& value) {
    // The window is null when the item leaves a scene, and join then only removes it from the old
    // monitor.
    if (change == ItemSceneChange) {
        join(value.window);
    }
    QQuickItem::itemChange(change, value);
}

void WindowProbeItem::join(QQuickWindow* window) {
    if (joined_ == window) {
        return;
    }
    if (joined_) {
        WindowEventMonitor::of(*joined_).remove(*this);
    }
    joined_ = window;
    if (joined_) {
        WindowEventMonitor::of(*joined_).add(*this);
    }
}

bool WindowProbeItem::pressInside(const QMouseEvent& event) const {
    const QRectF visible = visibleSceneRect(*this);
    return !visible.isEmpty() && visible.contains(event.scenePosition());
}

void ControlPressObserver::windowPressed(const QMouseEvent& event) {
    if (event.button() == Qt::LeftButton && pressInside(event)) {
        emit pressed();
    }
}

void ControlInputModality::setKeyboardNavigation(bool keyboardNavigation) {
    if (keyboardNavigation == keyboardNavigation_) {
        return;
    }
    keyboardNavigation_ = keyboardNavigation;
    emit keyboardNavigationChanged();
}

void ControlInputModality::windowPressed(const QMouseEvent& event) {
    // Other buttons, such as the middle one, leave the mode as it is.
    if (event.button() == Qt::LeftButton || event.button() == Qt::RightButton) {
        setKeyboardNavigation(false);
    }
}

void ControlInputModality::windowKeyPressed(const QKeyEvent&) {
    setKeyboardNavigation(true);
}

FieldFocusRegion::FieldFocusRegion(QQuickItem* parent)
    : WindowProbeItem(parent) {
    setCursor(Qt::IBeamCursor);
}

void FieldFocusRegion::setFocused(bool focused) {
    if (focused == focused_) {
        return;
    }
    focused_ = focused;
    emit focusedChanged();
}

void FieldFocusRegion::windowPressed(const QMouseEvent& event) {
    if (event.button() != Qt::LeftButton) {
        return;
    }
    if (pressInside(event)) {
        // A press on a disabled field neither gives nor takes focus.
        if (isEnabled()) {
            setFocused(true);
        }
        return;
    }
    setFocused(false);
    QQuickWindow* window = this->window();
    if (window == nullptr) {
        return;
    }
    // Out of the field, unless the click gave the focus to something else before this runs.
    QPointer<FieldFocusRegion> self(this);
    QPointer<QQuickWindow> target(window);
    // The filter runs before the window delivers the press, so this is the focus holder from
    // before the click. The zero timer fires once control is back in the event loop; if another
    // item has the focus by then, the click moved it and nothing is taken away.
    QPointer<QQuickItem> holder(window->activeFocusItem());
    QTimer::singleShot(0, this, [self, target, holder] {
        if (!self || !target || !holder || target->activeFocusItem() != holder) {
            return;
        }
        holder->setFocus(false);
        // If clearing the flag did not take active focus from the holder, the window's content
        // item takes it over.
        if (target->activeFocusItem() == holder) {
            target->contentItem()->forceActiveFocus();
        }
        // Repeated because the flag may have been set again between the press and the timer.
        self->setFocused(false);
    });
}

} // namespace quenvar
