import QtQuick
import QtQuick.Layouts
import Quenvar.Ui

// The sidebar's action bar: settings, the subscription refresh and the latency check; a column when the sidebar is
// collapsed to its flags.
Rectangle {
    id: toolbar

    objectName: "sidebar-toolbar"

    property bool compact: false

    implicitHeight: bar.implicitHeight + 16 + 2 * (compact ? 12 : 16)
    color: "transparent"

    Rectangle {
        anchors.fill: parent
        anchors.margins: toolbar.compact ? 12 : 16
        radius: 14
        // The control glass's solid fallback.
        color: Theme.controlBackground
        border.color: Theme.separator
        border.width: 1

        GridLayout {
            id: bar

            anchors.fill: parent
            anchors.leftMargin: toolbar.compact ? 4 : 10
            anchors.rightMargin: toolbar.compact ? 4 : 10
            anchors.topMargin: 8
            anchors.bottomMargin: 8
            flow: toolbar.compact ? GridLayout.TopToBottom : GridLayout.LeftToRight
            rowSpacing: 6
            columnSpacing: 0

            IconButton {
                objectName: "open-settings"
                Layout.alignment: Qt.AlignHCenter
                iconName: "settings"
                tip: qsTr("ui.settings")
                onClicked: ConnectionAreaModel.openSettings()
            }
            Item {
                visible: !toolbar.compact
                Layout.fillWidth: true
            }
            SubscriptionRefreshButton {
                Layout.alignment: Qt.AlignHCenter
            }
            Item {
                visible: !toolbar.compact
                Layout.fillWidth: true
            }
            IconButton {
                objectName: "latency-check"
                Layout.alignment: Qt.AlignHCenter
                iconName: "bolt"
                tip: ConnectionAreaModel.latencyText
                enabled: ConnectionAreaModel.latencyEnabled
                onClicked: ClientModel.requestLatencyTest()
            }
        }
    }
}
