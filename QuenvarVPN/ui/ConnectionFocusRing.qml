import QtQuick
import Quenvar.Ui

// The connect button's keyboard-focus ring, over its parent: a 2-point accent circle in an 84-point frame at the
// parent's trailing edge, moved 4 points right; clear unless `focused`. It takes no hits.
Rectangle {
    property bool focused: false

    objectName: "connection-focus-ring"
    width: 84
    height: 84
    radius: 42
    anchors.right: parent ? parent.right : undefined
    anchors.rightMargin: -4
    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    color: "transparent"
    border.width: 2
    border.color: focused ? Theme.controlAccent : "transparent"
}
