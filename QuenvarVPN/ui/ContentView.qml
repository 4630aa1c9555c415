import QtQuick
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

    Component {
        id: welcome

        WelcomeView {}
    }

    Component {
        id: workspace

        WorkspaceView {}
    }
}
