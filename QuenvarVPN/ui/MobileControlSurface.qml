import QtQuick
import Quenvar.Ui

// The compact window's and the refresh button's surface in its solid form: a rounded rectangle in `tint` (the
// control background without one) with a 0.5-point border in the primary colour at 0.12.
Rectangle {
    property color tint: "transparent"
    property bool interactive: false

    objectName: "mobile-control-surface"
    anchors.fill: parent
    z: -1
    color: tint.a > 0 ? tint : Theme.controlBackground
    border.width: 0.5
    border.color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
}
