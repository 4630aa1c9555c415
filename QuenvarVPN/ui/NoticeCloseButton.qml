import QtQuick
import QtQuick.Controls
import Quenvar.Ui

// The close mark of a notice, 28 x 28, with a contour while hovered.
AbstractButton {
    id: control

    implicitWidth: 28
    implicitHeight: 28
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    Accessible.name: qsTr("ui.dismissNotification")

    background: NeutralHover {
        radius: 8

        Rectangle {
            anchors.fill: parent
            radius: 8
            color: "transparent"
            border.width: 1
            border.color: control.hovered ? Qt.alpha(Theme.primary, 0.16) : "transparent"
        }
    }
    contentItem: Item {
        Image {
            anchors.centerIn: parent
            width: 14
            height: 14
            sourceSize: Qt.size(28, 28)
            source: "image://icon/x/" + String(Theme.secondary).substring(1)
        }
    }

    PointerCursor {}
    PlainToolTip {
        visible: control.hovered
        text: qsTr("ui.dismissNotification")
    }
}
