import QtQuick
import QtQuick.Controls
import Quenvar.Ui

// A tooltip that never reads markup (the attached ToolTip's text item would).
ToolTip {
    id: tip

    objectName: "plain-tool-tip"
    delay: 600

    contentItem: Text {
        textFormat: Text.PlainText
        text: tip.text
        wrapMode: Text.Wrap
        color: Theme.primary
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }

    background: Rectangle {
        radius: 6
        color: Theme.controlBackground
        border.width: 1
        border.color: Theme.separator
    }
}
