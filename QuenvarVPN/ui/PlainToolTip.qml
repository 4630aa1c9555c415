import QtQuick
import QtQuick.Controls
import Quenvar.Ui

// A tooltip that never reads markup: its texts come from the service (names, messages) as often as not.
ToolTip {
    id: control

    delay: 600
    contentItem: Text {
        textFormat: Text.PlainText
        text: control.text
        color: Theme.primary
        font.family: Theme.fontFamily
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        color: Theme.controlBackground
        border.color: Theme.separator
        radius: 6
    }
}
