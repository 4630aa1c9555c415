import QtQuick
import QtQuick.Layouts
import Quenvar.Ui

// The first-run screen, shown while the subscription has no locations: the link import, the language, the links
// to the bot and the channel and the diagnostics export.
Rectangle {
    id: root

    objectName: "welcome-view"
    color: Theme.windowBackground

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            Layout.fillHeight: true
            Layout.minimumHeight: 60
        }

        ColumnLayout {
            objectName: "welcome-content"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 650
            Layout.leftMargin: 32
            Layout.rightMargin: 32
            spacing: 24

            Image {
                objectName: "welcome-app-icon"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 88
                Layout.preferredHeight: 88
                source: "image://icon/app-icon"
                sourceSize: Qt.size(176, 176)
                smooth: true
                visible: status === Image.Ready
            }

            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 10

                Text {
                    objectName: "welcome-title"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: qsTr("ui.welcomeToQuenvarVpn")
                    color: Theme.primary
                    font.family: Theme.fontFamily
                    font.pixelSize: 30
                    font.weight: Font.DemiBold
                }

                Text {
                    objectName: "welcome-subtitle"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: qsTr("ui.addYourSubscriptionAndChooseWhereToConnectFrom")
                    color: Theme.secondary
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                }
            }

            Text {
                objectName: "welcome-preview-notice"
                Layout.alignment: Qt.AlignHCenter
                visible: ClientModel.preview
                textFormat: Text.PlainText
                text: qsTr("ui.uiPreviewChangesAreNotSaved")
                color: Theme.orange
                font.family: Theme.fontFamily
                font.pixelSize: 11
            }
        }

        Item {
            Layout.fillHeight: true
            Layout.minimumHeight: 40
        }
    }
}
