import QtQuick
import QtQuick.Layouts
import Quenvar.Ui

// One location of the sidebar, display only: the flag, the name and city, the latency and the selection mark.
// 62 high, 40 dense, 48 compact (the sidebar collapsed to its flags).
Item {
    id: row

    property string name
    property string description
    property string flag
    property string latency
    property bool selected: false
    property bool dense: false
    property bool compact: false

    implicitHeight: compact ? 48 : (dense ? 40 : 62)

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: row.selected ? Qt.alpha(Theme.controlAccent, 0.13) : "transparent"
        border.width: 1
        border.color: row.selected ? Qt.alpha(Theme.controlAccent, 0.16) : "transparent"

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
            objectName: "location-flag"
            Layout.preferredWidth: 32
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            text: row.flag
            font.pixelSize: row.dense && !row.compact ? 22 : 27
        }

        RowLayout {
            objectName: "location-details"
            Layout.fillWidth: !row.compact
            Layout.preferredWidth: row.compact ? 0 : -1
            visible: !row.compact
            clip: true
            spacing: 8

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3

                Text {
                    objectName: "location-name"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: row.name
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.primary
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.Medium
                }
                Text {
                    objectName: "location-description"
                    Layout.fillWidth: true
                    visible: !row.dense && row.description.length > 0
                    textFormat: Text.PlainText
                    text: row.description
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.secondary
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }

            Text {
                objectName: "location-latency"
                visible: row.latency.length > 0
                textFormat: Text.PlainText
                text: row.latency
                color: Theme.secondary
                font.family: Theme.monospacedDigitsFamily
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
                Layout.preferredWidth: 12
                Layout.preferredHeight: 12
                sourceSize: Qt.size(24, 24)
                source: "image://icon/" + (row.selected ? "check" : "chevron-right") + "/"
                        + String(row.selected ? Theme.controlAccent : Theme.secondary).substring(1)
            }
        }
    }
}
