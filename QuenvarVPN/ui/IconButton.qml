import QtQuick
import QtQuick.Controls
import Quenvar.Ui

// The toolbar's and the sidebar header's button: an outline icon in a 40 x 36 frame whose whole area is the hit
// area, the neutral hover, the hand over it while enabled and one text for the tooltip and the accessible name.
AbstractButton {
    id: control

    property string iconName
    property string tip

    implicitWidth: 40
    implicitHeight: 36
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    Accessible.name: tip

    background: NeutralHover {
        radius: 10
    }
    contentItem: Item {
        Image {
            anchors.centerIn: parent
            width: 17
            height: 17
            sourceSize: Qt.size(34, 34)
            source: "image://icon/" + control.iconName + "/" + String(Theme.secondary).substring(1)
            opacity: control.enabled ? 1 : 0.4
        }
    }

    PointerCursor {}
    PlainToolTip {
        visible: control.hovered && control.tip.length > 0
        text: control.tip
    }
}
