import QtQuick
import QtQuick.Layouts
import Quenvar.Ui

// The ordinary layout: the location sidebar and the connection area.
Rectangle {
    id: root

    objectName: "workspace-view"
    color: Theme.windowBackground


    RowLayout {
        anchors.fill: parent
        spacing: 0

        LocationSidebar {
            Layout.fillHeight: true
            Layout.preferredWidth: implicitWidth
            // Both forms are stored (the collapse button writes there); the layout follows the store at once.
            compactSidebar: SidebarLayout.compactSidebar
            dense: SidebarLayout.denseSidebar

            Behavior on Layout.preferredWidth {
                enabled: !Theme.reduceMotion
                SpringAnimation {
                    spring: 4
                    damping: 0.9
                }
            }
        }

        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: Theme.separator
        }

        ConnectionArea {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 28
        }
    }
}
