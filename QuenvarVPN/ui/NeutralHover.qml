import QtQuick
import Quenvar.Ui

// The shared hover highlight, over its parent: shown while the control is enabled and hovered, hidden at once by a
// press inside it until the pointer has left and come back. Never animated; it takes no clicks.
Item {
    id: hover

    property real radius: 10
    property bool hoverContour: false
    property bool active: true
    readonly property bool controlEnabled: parent ? parent.enabled : false
    readonly property bool hovered: hoverHandler.hovered
    property bool activated: false
    readonly property bool shown: controlEnabled && active && hovered && !activated

    anchors.fill: parent

    HoverHandler {
        id: hoverHandler

        onHoveredChanged: {
            if (!hovered) {
                hover.activated = false
            }
        }
    }

    ControlPressObserver {
        anchors.fill: parent
        onPressed: hover.activated = true
    }

    Rectangle {
        objectName: "neutral-hover-highlight"
        anchors.fill: parent
        radius: hover.radius
        color: Theme.primary
        // The fill is the primary colour at 0.055; the item's own opacity switches it on and off.
        opacity: hover.shown ? 0.055 : 0
    }

    Rectangle {
        objectName: "neutral-hover-contour"
        visible: hover.hoverContour
        anchors.fill: parent
        anchors.margins: 1
        radius: Math.max(0, hover.radius - 1)
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.18)
    }
}
