import QtQuick
import QtQuick.Layouts
import Quenvar.Ui

// The right-hand column: the location shown with the power button, its warning, the map's area with the notices
// over its lower edge, and the traffic footer.
ColumnLayout {
    id: area

    objectName: "connection-area"
    spacing: 18

    // Nested layouts fill by default: only the map's area takes the height left over.
    RowLayout {
        Layout.fillWidth: true
        Layout.fillHeight: false
        Layout.minimumHeight: 88
        Layout.bottomMargin: 8
        spacing: 24

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8

            Text {
                objectName: "connection-title"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: ConnectionAreaModel.title
                maximumLineCount: 1
                elide: Text.ElideRight
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 24
                color: Theme.primary
                font.family: Theme.fontFamily
                font.pixelSize: 30
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "connection-subtitle"
                Layout.fillWidth: true
                visible: ConnectionAreaModel.subtitleShown
                textFormat: Text.PlainText
                text: ConnectionAreaModel.subtitle
                maximumLineCount: 1
                elide: Text.ElideRight
                color: Qt.alpha(Theme.primary, 0.8)
                font.family: Theme.fontFamily
                font.pixelSize: 15
            }
        }

        PowerButton {}
    }

    RowLayout {
        objectName: "location-warning"
        Layout.fillWidth: true
        Layout.fillHeight: false
        visible: ConnectionAreaModel.warningShown
        spacing: 6

        Image {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 13
            Layout.preferredHeight: 13
            sourceSize: Qt.size(26, 26)
            source: "image://icon/alert-circle/" + String(Theme.secondary).substring(1)
        }
        Text {
            objectName: "location-warning-text"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: ConnectionAreaModel.warningText
            color: Theme.secondary
            font.family: Theme.fontFamily
            font.pixelSize: 11
        }
    }

    // The map's place: it carries the notices over its lower edge until the map comes.
    Rectangle {
        objectName: "map-area"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 240
        radius: 16
        color: Theme.textBackground
        border.color: Theme.separator
        border.width: 1

        property string profileId: ConnectionAreaModel.mapProfileId

        WorkspaceNotices {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 14
        }
    }

    TrafficFooter {
        Layout.fillWidth: true
        Layout.fillHeight: false
        Layout.topMargin: 8
        Layout.bottomMargin: 8
    }
}
