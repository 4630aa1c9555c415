import QtQuick
import QtQuick.Controls
import Quenvar.Ui

// A settings action at the standard look: the platform's push button, no hover highlight and no cursor of its own.
// `prominent` and `hoverContour` are kept for the call sites; the standard look ignores them.
Button {
    id: button

    property bool prominent: false
    property bool hoverContour: false
    property string iconName: ""

    font.family: Theme.fontFamily
    font.pixelSize: 13

    contentItem: Row {
        spacing: 6

        Image {
            anchors.verticalCenter: parent.verticalCenter
            visible: button.iconName.length > 0
            width: 16
            height: 16
            sourceSize: Qt.size(32, 32)
            source: button.iconName.length > 0 ? Theme.icon(button.iconName, Theme.primary) : ""
        }

        Text {
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
            text: button.text
            font: button.font
            color: Theme.primary
            opacity: button.enabled ? 1 : 0.45
        }
    }

    background: Rectangle {
        implicitHeight: 28
        radius: 6
        color: button.down ? Theme.separator : Theme.controlBackground
        border.width: 1
        border.color: Theme.separator
    }
}
