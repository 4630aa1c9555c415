import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quenvar.Ui

// The connect button: the status dot and line, the elapsed time (or the button's title) and the disc. A connect in
// progress stays cancellable; the model decides the rest.
QuenvarPowerButton {
    id: control

    objectName: "power-button"
    focusPolicy: Qt.StrongFocus
    enabled: ConnectionAreaModel.powerEnabled
    Accessible.name: ConnectionAreaModel.powerTitle
    onClicked: ClientModel.toggleConnection()

    readonly property color statusColor: {
        switch (ConnectionAreaModel.statusTone) {
        case "orange":
            return Theme.orange
        case "green":
            return Theme.green
        case "red":
            return Theme.red
        }
        return Theme.secondary
    }

    contentItem: RowLayout {
        // Under the style's hover and press fill.
        z: -1
        spacing: 12

        ColumnLayout {
            Layout.maximumWidth: 160
            Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
            spacing: 8

            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 7

                Rectangle {
                    objectName: "status-dot"
                    width: 5
                    height: 5
                    radius: 2.5
                    color: control.statusColor
                    Accessible.ignored: true
                }
                Text {
                    objectName: "connection-status"
                    Layout.maximumWidth: 148
                    horizontalAlignment: Text.AlignRight
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    text: ConnectionAreaModel.statusText
                    color: Theme.primary
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    font.weight: Font.Medium
                }
            }
            Text {
                objectName: "connection-detail"
                Layout.alignment: Qt.AlignRight
                Layout.maximumWidth: 160
                horizontalAlignment: Text.AlignRight
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                textFormat: Text.PlainText
                text: ConnectionAreaModel.detailText
                color: Qt.alpha(Theme.primary, 0.8)
                font.family: ConnectionAreaModel.detailIsElapsed ? Theme.monospacedDigitsFamily : Theme.fontFamily
                font.pixelSize: 12
            }
        }

        Rectangle {
            objectName: "power-disc"
            Layout.preferredWidth: 76
            Layout.preferredHeight: 76
            radius: 38
            // The glass material's solid fallback.
            color: Theme.controlBackground
            border.color: Theme.separator
            border.width: 1
            opacity: control.enabled ? 1 : 0.6

            BusyIndicator {
                objectName: "power-progress"
                anchors.centerIn: parent
                width: 24
                height: 24
                visible: ConnectionAreaModel.busy
                running: visible
                Accessible.ignored: true
            }
            Image {
                objectName: "power-symbol"
                anchors.centerIn: parent
                width: 29
                height: 29
                sourceSize: Qt.size(58, 58)
                visible: !ConnectionAreaModel.busy
                source: "image://icon/power/"
                        + String(ConnectionAreaModel.powerAccented ? Theme.controlAccent : Theme.primary).substring(1)
            }
        }
    }

    // The ring shows while the button has the focus and the user works by keyboard: a key pressed in the window
    // brings it, a click anywhere in the window takes it away, whatever gave the button its focus.
    ControlInputModality {
        id: inputModality

        objectName: "power-input-modality"
        anchors.fill: parent
    }
    ConnectionFocusRing {
        focused: control.activeFocus && inputModality.keyboardNavigation
    }
    PlainToolTip {
        visible: control.hovered
        text: ConnectionAreaModel.powerTitle
    }
}
