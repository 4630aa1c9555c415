import QtQuick
import QtQuick.Controls
import Quenvar.Ui

// The subscription refresh: an ordinary refresh of the stored link, the settings without one. The spinner stands in
// for the icon while a refresh runs.
AbstractButton {
    id: control

    property bool mobile: false

    objectName: "refresh-subscription"
    implicitWidth: mobile ? 44 : 40
    implicitHeight: mobile ? 44 : 36
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    enabled: WorkspaceNoticesModel.refreshEnabled
    Accessible.name: WorkspaceNoticesModel.refreshTooltip
    onClicked: WorkspaceNoticesModel.refreshSubscription()

    background: Rectangle {
        radius: control.mobile ? 22 : 10
        // The mobile surface's solid fallback.
        color: control.mobile ? Theme.controlBackground : "transparent"

        NeutralHover {
            radius: parent.radius
        }
    }
    contentItem: Item {
        Image {
            anchors.centerIn: parent
            width: 17
            height: 17
            sourceSize: Qt.size(34, 34)
            source: "image://icon/refresh/" + String(control.mobile ? Theme.primary : Theme.secondary).substring(1)
            opacity: WorkspaceNoticesModel.refreshing ? 0 : (control.enabled ? 1 : 0.4)
        }
        BusyIndicator {
            anchors.centerIn: parent
            width: 20
            height: 20
            scale: 0.65
            visible: WorkspaceNoticesModel.refreshing
            running: visible
        }
    }

    PointerCursor {}
    PlainToolTip {
        visible: control.hovered
        text: WorkspaceNoticesModel.refreshTooltip
    }
}
