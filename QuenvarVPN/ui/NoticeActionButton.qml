import QtQuick
import QtQuick.Controls
import Quenvar.Ui

// A notice's action: accent text on a faint accent face that deepens on hover and press.
AbstractButton {
    id: control

    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    implicitWidth: label.implicitWidth + 20
    implicitHeight: Math.max(28, label.implicitHeight + 8)
    Accessible.name: text

    background: Rectangle {
        radius: 7
        color: Qt.alpha(Theme.controlAccent, !control.enabled ? 0.03 : (control.pressed ? 0.22 : (control.hovered
                                                                                                    ? 0.16 : 0.07)))
    }
    contentItem: Text {
        id: label

        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        text: control.text
        color: control.enabled ? Theme.controlAccent : Theme.secondary
        font.family: Theme.fontFamily
        font.pixelSize: 12
        font.weight: Font.Medium
    }

    PointerCursor {}
}
