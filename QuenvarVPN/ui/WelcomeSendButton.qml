import QtQuick
import QtQuick.Controls
import Quenvar.Ui

// The first-run screen's round send button: an arrow, or a spinner while an import or refresh runs.
Button {
    id: button

    property bool busy: false
    readonly property bool hoveredEnabled: enabled && hovered

    implicitWidth: 44
    implicitHeight: 44
    padding: 0
    hoverEnabled: true
    readonly property string help: busy ? qsTr("ui.loadingLocations") : qsTr("ui.addSubscription")

    Accessible.name: help

    contentItem: Item {
        Image {
            anchors.centerIn: parent
            visible: !button.busy
            width: 20
            height: 20
            sourceSize: Qt.size(40, 40)
            source: Theme.icon("arrow-right", button.enabled ? "#ffffff" : Theme.secondary)
        }

        BusyIndicator {
            objectName: "welcome-send-spinner"
            anchors.centerIn: parent
            visible: button.busy
            running: button.busy
            scale: 0.65
        }
    }

    background: Rectangle {
        radius: width / 2
        color: button.enabled ? Theme.controlAccent : Theme.controlBackground
        border.width: 1
        border.color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, button.enabled ? 0 : 0.12)

        Rectangle {
            objectName: "welcome-send-hover"
            anchors.fill: parent
            radius: width / 2
            color: "#ffffff"
            opacity: button.hoveredEnabled && !button.down ? 0.12 : 0

            Behavior on opacity {
                enabled: !Theme.reduceMotion

                NumberAnimation {
                    duration: 100
                    easing.type: Easing.OutQuad
                }
            }
        }

        Rectangle {
            objectName: "welcome-send-press"
            anchors.fill: parent
            radius: width / 2
            color: "#000000"
            opacity: button.enabled && button.down ? 0.14 : 0

            Behavior on opacity {
                enabled: !Theme.reduceMotion

                NumberAnimation {
                    duration: 80
                    easing.type: Easing.OutQuad
                }
            }
        }
    }

    PlainToolTip {
        objectName: "welcome-send-tip"
        visible: button.hovered
        text: button.help
    }

    PointerCursor {}
}
