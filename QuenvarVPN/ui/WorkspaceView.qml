import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quenvar.Ui

// The ordinary layout's stand-in until the sidebar and the connection area come: the status, the stop of a running
// tunnel and the locations.
Rectangle {
    id: root

    readonly property bool dark: Theme.dark

    readonly property color textColor: dark ? "#f2f4f8" : "#14161b"
    readonly property color secondaryTextColor: dark ? "#9aa3b2" : "#5b6474"
    readonly property bool running: ClientModel.phase === "connected" || ClientModel.phase === "connecting"

    color: dark ? "#15171c" : "#f3f4f7"

    Rectangle {
        id: card

        anchors.centerIn: parent
        width: 460
        height: 420
        radius: 18
        // Solid colours: the fallback of the glass material, and what the software renderer draws.
        color: root.dark ? "#20242c" : "#ffffff"
        border.color: root.dark ? "#2c313b" : "#dfe3ea"
        border.width: 1

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 24
            spacing: 14

            Text {
                objectName: "app-title"
                Layout.alignment: Qt.AlignHCenter
                textFormat: Text.PlainText
                text: qsTr("ui.quenvarVpn")
                color: root.textColor
                font.pixelSize: 28
                font.bold: true
            }

            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 10

                Rectangle {
                    objectName: "connection-indicator"
                    width: 12
                    height: 12
                    radius: 6
                    color: ClientModel.connected ? "#2fbf71" : (ClientModel.phase === "failed" ? "#e5484d" : "#8a93a3")
                }

                Text {
                    objectName: "connection-status"
                    // Plain text everywhere: names and messages come from outside, and rich text could load images.
                    textFormat: Text.PlainText
                    text: qsTr(ClientModel.connectionStatusText)
                    color: root.secondaryTextColor
                    font.pixelSize: 18
                }

                Text {
                    objectName: "connection-elapsed"
                    textFormat: Text.PlainText
                    visible: ClientModel.phase === "connected"
                    text: ClientModel.elapsedText
                    color: root.secondaryTextColor
                    font.pixelSize: 18
                }
            }

            Text {
                objectName: "status-diagnostics"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                textFormat: Text.PlainText
                text: qsTr(ClientModel.diagnostics)
                color: root.secondaryTextColor
                font.pixelSize: 13
            }

            Button {
                objectName: "connect-button"
                Layout.alignment: Qt.AlignHCenter
                visible: root.running || ClientModel.phase === "disconnecting"
                enabled: root.running
                text: qsTr(ClientModel.connectButtonTitle)
                onClicked: ClientModel.disconnect()
            }

            ListView {
                objectName: "location-list"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                spacing: 4
                model: ClientModel.locations

                delegate: RowLayout {
                    required property var modelData

                    width: ListView.view.width
                    spacing: 8

                    Text {
                        textFormat: Text.PlainText
                        text: modelData.flag
                        font.pixelSize: 16
                    }
                    Text {
                        objectName: "location-name"
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                        text: modelData.description.length > 0 ? modelData.name + " · " + modelData.description
                                                                : modelData.name
                        color: root.textColor
                        font.bold: modelData.selected
                        font.pixelSize: 14
                    }
                    Text {
                        textFormat: Text.PlainText
                        text: modelData.latency
                        color: root.secondaryTextColor
                        font.pixelSize: 13
                    }
                }
            }
        }
    }
}
