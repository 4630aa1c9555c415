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
        if (!preview) {
            ClientModel.start()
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
        visible: ClientModel.showingSettings
        closePolicy: Popup.NoAutoClose
        onClosed: ClientModel.showingSettings = false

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

    Component {
        id: welcome

        WelcomeView {}
    }

    Component {
        id: workspace

        WorkspaceView {}
    }
}
