import QtQuick
import QtQuick.Controls
import Quenvar.Ui

// The window's root: the first-run screen while there are no locations, else the ordinary layout. It keeps no
// connection state: everything comes from the model.
Item {
    id: root

    property bool preview: false
    readonly property bool hasLocations: ClientModel.locations.length > 0

    // The start-up runs once the view is there; the model itself refuses it in render mode.
    Component.onCompleted: {
        showPopups()
        if (!preview) {
            ClientModel.start()
        }
    }

    // The sheet and the alert follow the model; closing them writes back (the model's change opens or closes them).
    function showPopups() {
        if (ClientModel.showingSettings !== settings.visible) {
            ClientModel.showingSettings ? settings.open() : settings.close()
        }
        if (ClientModel.hasLatencyNotice !== latencyAlert.visible) {
            ClientModel.hasLatencyNotice ? latencyAlert.open() : latencyAlert.close()
        }
    }

    Connections {
        target: ClientModel

        function onShowingSettingsChanged() {
            root.showPopups()
        }

        function onLatencyNoticeChanged() {
            root.showPopups()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    Loader {
        id: layout

        objectName: "root-layout"
        anchors.fill: parent
        sourceComponent: root.hasLocations ? workspace : welcome
    }

    AppKeyboardCommands {
        objectName: "keyboard-commands"
        model: ClientModel
    }

    // Until the settings come: a modal stand-in naming the pane the opener asked for.
    Popup {
        id: settings

        objectName: "settings-sheet"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 740
        height: 560
        modal: true
        closePolicy: Popup.NoAutoClose
        onClosed: {
            if (ClientModel.showingSettings) {
                ClientModel.showingSettings = false
            }
        }

        background: Rectangle {
            radius: 12
            color: Theme.controlBackground
            border.width: 1
            border.color: Theme.separator
        }

        Text {
            objectName: "settings-section"
            anchors.centerIn: parent
            textFormat: Text.PlainText
            text: ClientModel.settingsSection
            color: Theme.secondary
            font.family: Theme.fontFamily
            font.pixelSize: 15
        }
    }

    // The latency notice: one OK button; closing it any way clears the notice, which comes back only when the model
    // sets a new one.
    Popup {
        id: latencyAlert

        objectName: "latency-alert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 360
        modal: true
        closePolicy: Popup.CloseOnEscape
        onClosed: {
            if (ClientModel.hasLatencyNotice) {
                ClientModel.dismissLatencyNotice()
            }
        }

        background: Rectangle {
            radius: 12
            color: Theme.controlBackground
            border.width: 1
            border.color: Theme.separator
        }

        Column {
            width: parent.width
            spacing: 12

            Text {
                objectName: "latency-alert-title"
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: qsTr("ui.latencyCheck2")
                color: Theme.primary
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }

            Text {
                objectName: "latency-alert-message"
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: ClientModel.latencyNotice
                color: Theme.secondary
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }

            SettingsActionButton {
                objectName: "latency-alert-ok"
                anchors.right: parent.right
                text: qsTr("ui.ok")
                onClicked: latencyAlert.close()
            }
        }
    }

    Component {
        id: welcome

        WelcomeView {}
    }

    Component {
        id: workspace

        WorkspaceView {}
    }
}
