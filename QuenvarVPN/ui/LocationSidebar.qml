import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quenvar.Ui

// The left column: the header (title, collapse button, heading with the count) over a lazily built list of the
// locations, and the toolbar below. The list scrolls under the opaque header and starts below it.
Item {
    id: sidebar

    objectName: "location-sidebar"

    property bool compactSidebar: false
    property bool dense: false
    readonly property real headerHeight: header.height

    implicitWidth: compactSidebar ? 88 : 300
    clip: true

    // The collapse button's own key (Command+Control+S on the Mac), while the window is active.
    Shortcut {
        sequence: "Ctrl+Meta+S"
        onActivated: SidebarLayout.compactSidebar = !sidebar.compactSidebar
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ListView {
            id: list

            objectName: "location-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 4
            topMargin: sidebar.headerHeight
            bottomMargin: 12
            leftMargin: 12
            rightMargin: 12
            boundsBehavior: Flickable.StopAtBounds
            model: LocationListModel
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }

            delegate: AbstractButton {
                id: button

                required property int index
                required property string profileId
                required property string name
                required property string description
                required property string flag
                required property string latency
                required property bool selected

                objectName: "location-row"
                width: ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin
                height: implicitHeight
                implicitHeight: serverRow.implicitHeight
                hoverEnabled: true
                enabled: !ClientModel.isInstallingHelper
                focusPolicy: Qt.TabFocus
                checkable: false
                Accessible.role: Accessible.ListItem
                Accessible.name: name
                Accessible.selected: selected
                onClicked: LocationListModel.select(index)

                background: NeutralHover {
                    radius: 12
                }
                contentItem: ServerRow {
                    id: serverRow

                    name: button.name
                    serverDescription: button.description
                    flag: button.flag
                    latencyText: button.latency
                    selected: button.selected
                    dense: sidebar.dense
                    compact: sidebar.compactSidebar
                }

                PointerCursor {}
            }
        }

        SidebarToolbar {
            Layout.fillWidth: true
            compact: sidebar.compactSidebar
        }
    }

    Rectangle {
        id: header

        objectName: "sidebar-header"
        width: parent.width
        height: headerColumn.implicitHeight
        color: Theme.windowBackground

        ColumnLayout {
            id: headerColumn

            width: parent.width
            spacing: 0

            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: sidebar.compactSidebar ? 76 : 52

                Text {
                    objectName: "sidebar-title"
                    anchors.centerIn: parent
                    visible: !sidebar.compactSidebar
                    textFormat: Text.PlainText
                    text: qsTr("ui.quenvarVpn")
                    color: Theme.primary
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                IconButton {
                    objectName: "sidebar-collapse"
                    // Centred 30 below the top when collapsed, else at the title bar's trailing edge.
                    x: sidebar.compactSidebar ? (parent.width - width) / 2 : parent.width - width - 12
                    y: sidebar.compactSidebar ? 30 : (parent.height - height) / 2
                    iconName: sidebar.compactSidebar ? "layout-sidebar-left-expand" : "layout-sidebar-left-collapse"
                    tip: sidebar.compactSidebar ? qsTr("ui.expandSidebar") : qsTr("ui.collapseToFlags")
                    onClicked: SidebarLayout.compactSidebar = !sidebar.compactSidebar
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 16
                Layout.bottomMargin: 12
                visible: !sidebar.compactSidebar

                Text {
                    objectName: "locations-heading"
                    textFormat: Text.PlainText
                    text: qsTr("ui.locations")
                    color: Theme.secondary
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Item {
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "locations-count"
                    textFormat: Text.PlainText
                    text: LocationListModel.countText
                    color: Qt.alpha(Theme.secondary, 0.75)
                    font.family: Theme.monospacedDigitsFamily
                    font.pixelSize: 11
                }
            }
        }
    }
}
