import QtQuick
import QtQuick.Layouts
import Quenvar.Ui

// One location of the sidebar, display only: flag, name, description, latency and the selection mark. The sidebar's
// button around it selects; the texts come from the list model in the interface language.
Item {
    id: row

    property string flag: ""
    property string name: ""
    property string serverDescription: ""
    // None (empty) for the automatic and allow-list locations and before any check.
    property string latencyText: ""
    property bool selected: false
    property bool compact: false
    property bool dense: false

    implicitHeight: compact ? 48 : (dense ? 40 : 62)
    implicitWidth: 300

    Rectangle {
        objectName: "location-row-background"
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(Theme.controlAccent.r, Theme.controlAccent.g, Theme.controlAccent.b, row.selected ? 0.13 : 0)
        border.width: 1
        border.color: Qt.rgba(Theme.controlAccent.r, Theme.controlAccent.g, Theme.controlAccent.b,
                              row.selected ? 0.16 : 0)

        Behavior on color {
            enabled: !Theme.reduceMotion

            ColorAnimation {
                duration: 160
                easing.type: Easing.OutQuad
            }
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: row.compact ? 0 : 12

        Text {
            objectName: "location-row-flag"
            Layout.preferredWidth: 32
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            text: row.flag
            font.pixelSize: row.dense && !row.compact ? 22 : 27
        }

        RowLayout {
            objectName: "location-row-details"
            Layout.fillWidth: !row.compact
            Layout.preferredWidth: row.compact ? 0 : -1
            visible: !row.compact
            clip: true
            spacing: 8
            Accessible.ignored: row.compact

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3

                Text {
                    objectName: "location-row-name"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText
                    text: row.name
                    color: Theme.primary
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.Medium
                }

                Text {
                    objectName: "location-row-description"
                    Layout.fillWidth: true
                    visible: !row.dense && row.serverDescription.length > 0
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText
                    text: row.serverDescription
                    color: Theme.secondary
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }

            Text {
                id: latency

                objectName: "location-row-latency"
                Layout.leftMargin: 8
                visible: row.latencyText.length > 0
                textFormat: Text.PlainText
                text: row.latencyText
                color: Theme.secondary
                font.family: Theme.fontFamily
                font.pixelSize: 11

                HoverHandler {
                    id: latencyHover
                }

                PlainToolTip {
                    visible: latencyHover.hovered
                    text: qsTr("ui.directTcpLatencyToTheEntryNodeDoesNot")
                }
            }

            Image {
                objectName: "location-row-indicator"
                Layout.preferredWidth: 12
                Layout.preferredHeight: 12
                sourceSize: Qt.size(24, 24)
                source: row.selected ? Theme.icon("check", Theme.controlAccent)
                                     : Theme.icon("chevron-right", Theme.secondary)
            }
        }
    }
}
