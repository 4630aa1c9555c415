import QtQuick
import QtQuick.Layouts

// The main view for now: the brand and the connection status. The full main window replaces it.
Rectangle {
    id: root

    property bool preview: false
    property bool dark: true

    readonly property color textColor: dark ? "#f2f4f8" : "#14161b"
    readonly property color secondaryTextColor: dark ? "#9aa3b2" : "#5b6474"

    color: dark ? "#15171c" : "#f3f4f7"

    Rectangle {
        id: card

        anchors.centerIn: parent
        width: 420
        height: 220
        radius: 18
        // Solid colours: the fallback of the glass material, and what the software renderer draws.
        color: root.dark ? "#20242c" : "#ffffff"
        border.color: root.dark ? "#2c313b" : "#dfe3ea"
        border.width: 1

        ColumnLayout {
            anchors.centerIn: parent
            spacing: 14

            Text {
                objectName: "app-title"
                Layout.alignment: Qt.AlignHCenter
                text: "Quenvar VPN"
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
                    color: "#8a93a3"
                }

                Text {
                    objectName: "connection-status"
                    text: Localization.localized("Не подключено")
                    color: root.secondaryTextColor
                    font.pixelSize: 18
                }
            }
        }
    }
}
