import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quenvar.Ui

// The refresh notice over the connection notice, each faded in and out by its own presentation.
ColumnLayout {
    id: notices

    objectName: "workspace-notices"
    spacing: 0

    NoticePresentation {
        objectName: "subscription-notice-presentation"
        Layout.fillWidth: true
        value: WorkspaceNoticesModel.subscriptionValue
        content: subscriptionCard
    }

    NoticePresentation {
        objectName: "connection-notice-presentation"
        Layout.fillWidth: true
        Layout.topMargin: WorkspaceNoticesModel.connectionSeparated && implicitHeight > 0 ? 8 : 0
        value: WorkspaceNoticesModel.connectionValue
        content: connectionCard
    }

    Component {
        id: subscriptionCard

        Rectangle {
            id: card

            objectName: "subscription-refresh-notice"
            implicitHeight: row.implicitHeight + 24
            radius: 12
            color: Theme.controlBackground
            border.width: 1
            border.color: Qt.alpha(Theme.primary, 0.16)
            Accessible.role: Accessible.Grouping

            readonly property string kind: WorkspaceNoticesModel.subscriptionKind

            RowLayout {
                id: row

                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.margins: 12
                spacing: 10

                Item {
                    Layout.preferredWidth: 20
                    Layout.preferredHeight: 20
                    Accessible.ignored: true

                    Image {
                        anchors.fill: parent
                        sourceSize: Qt.size(40, 40)
                        visible: card.kind === "succeeded" || card.kind === "failed"
                        source: card.kind === "succeeded" ? "image://icon/check/" + String(Theme.green).substring(1)
                                                          : "image://icon/alert-triangle/" + String(Theme.orange).substring(1)
                    }
                    BusyIndicator {
                        anchors.fill: parent
                        scale: 0.65
                        visible: card.kind === "updating"
                        running: visible
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    // Wrapped lines take the width left over; asking for their own would loop the layout.
                    Layout.preferredWidth: 0
                    spacing: 5

                    Text {
                        objectName: "subscription-notice-title"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: WorkspaceNoticesModel.subscriptionTitle
                        color: Theme.primary
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "subscription-notice-detail"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: WorkspaceNoticesModel.subscriptionDetail
                        color: card.kind === "failed" ? Theme.primary : Theme.secondary
                        font.family: Theme.fontFamily
                        font.pixelSize: card.kind === "failed" ? 13 : 12
                    }
                    Text {
                        objectName: "subscription-notice-retained"
                        Layout.fillWidth: true
                        visible: WorkspaceNoticesModel.locationsRetained
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: WorkspaceNoticesModel.locationsRetainedText
                        color: Theme.secondary
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                }

                NoticeActionButton {
                    objectName: "retry-subscription-refresh"
                    visible: card.kind === "failed"
                    enabled: WorkspaceNoticesModel.retryEnabled
                    text: qsTr("ui.retrySubscriptionRefresh")
                    onClicked: WorkspaceNoticesModel.retryRefresh()
                }
                NoticeCloseButton {
                    objectName: "subscription-notice-close"
                    visible: WorkspaceNoticesModel.closeShown
                    onClicked: WorkspaceNoticesModel.dismissSubscriptionNotice()
                }
            }

            // The success's countdown along the bottom edge; it ticks only while it is shown.
            Item {
                id: countdown

                objectName: "subscription-notice-countdown"
                anchors.fill: parent
                visible: card.kind === "succeeded" && !Theme.reduceMotion
                clip: true
                enabled: false
                Accessible.ignored: true

                property real remaining: WorkspaceNoticesModel.countdownRemaining()

                Timer {
                    interval: 33
                    repeat: true
                    running: countdown.visible
                    onTriggered: countdown.remaining = WorkspaceNoticesModel.countdownRemaining()
                }
                Connections {
                    target: WorkspaceNoticesModel
                    function onChanged() {
                        countdown.remaining = WorkspaceNoticesModel.countdownRemaining()
                    }
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    anchors.left: parent.left
                    anchors.bottomMargin: 1
                    anchors.leftMargin: 6
                    width: (parent.width - 12) * countdown.remaining
                    height: 2
                    color: Qt.alpha(Theme.green, 0.5)
                }
            }
        }
    }

    Component {
        id: connectionCard

        Rectangle {
            objectName: "connection-issue-notice"
            implicitHeight: row.implicitHeight + 16
            radius: 12
            color: Theme.controlBackground
            border.width: 1
            border.color: Qt.alpha(Theme.primary, 0.16)
            Accessible.role: Accessible.Grouping

            RowLayout {
                id: row

                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 14
                anchors.rightMargin: 6
                spacing: 12

                Image {
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                    sourceSize: Qt.size(32, 32)
                    source: "image://icon/alert-triangle/" + String(Theme.orange).substring(1)
                    Accessible.ignored: true
                }
                Text {
                    objectName: "connection-notice-message"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: WorkspaceNoticesModel.connectionMessage
                    color: Theme.primary
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                NoticeActionButton {
                    objectName: "connection-notice-action"
                    text: WorkspaceNoticesModel.connectionActionText
                    onClicked: WorkspaceNoticesModel.openConnectionAction()
                }
                NoticeCloseButton {
                    objectName: "connection-notice-close"
                    onClicked: WorkspaceNoticesModel.dismissConnectionNotice()
                }
            }
        }
    }
}
