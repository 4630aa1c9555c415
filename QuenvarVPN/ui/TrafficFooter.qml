import QtQuick
import QtQuick.Layouts
import Quenvar.Ui

// The traffic block of the footer: title and usage, the usage bar and the detail lines. `bypassContext` follows the
// bypass choice; its change animates the title's colour and the bar's tint.
ColumnLayout {
    id: footer

    objectName: "traffic-footer"
    spacing: 8

    property bool bypassContext: TrafficUsageModel.bypassEnabled

    RowLayout {
        Layout.fillWidth: true
        spacing: 12

        Text {
            objectName: "traffic-title"
            textFormat: Text.PlainText
            text: footer.bypassContext ? TrafficUsageModel.bypassTitle : TrafficUsageModel.subscriptionTitle
            color: footer.bypassContext ? Theme.primary : Qt.alpha(Theme.primary, 0.8)
            font.family: Theme.fontFamily
            font.pixelSize: 13

            Behavior on color {
                ColorAnimation {
                    duration: Theme.reduceMotion ? 120 : 180
                    easing.type: Easing.OutQuad
                }
            }
        }
        Item {
            Layout.fillWidth: true
        }
        Text {
            objectName: "traffic-usage"
            textFormat: Text.PlainText
            text: TrafficUsageModel.usageText
            color: Theme.primary
            font.family: Theme.monospacedDigitsFamily
            font.pixelSize: 13
            font.weight: Font.Medium
        }
    }

    UsageProgressBar {
        objectName: "usage-bar"
        Layout.fillWidth: true
        value: TrafficUsageModel.fraction
        highlighted: footer.bypassContext
        Accessible.role: Accessible.ProgressBar
        Accessible.name: TrafficUsageModel.subscriptionTitle
        Accessible.description: TrafficUsageModel.accessibleValue(footer.bypassContext)
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.minimumHeight: 32
        spacing: 4

        Text {
            objectName: "traffic-shared-quota"
            Layout.fillWidth: true
            visible: footer.bypassContext
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: TrafficUsageModel.sharedQuotaText
            color: Qt.alpha(Theme.primary, 0.8)
            font.family: Theme.fontFamily
            font.pixelSize: 11
        }
        Text {
            objectName: "traffic-expiry"
            Layout.fillWidth: true
            visible: text.length > 0
            textFormat: Text.PlainText
            text: TrafficUsageModel.expiryText
            color: Qt.alpha(Theme.primary, 0.8)
            font.family: Theme.fontFamily
            font.pixelSize: 11
        }
    }

    HoverHandler {
        id: hover
    }
    PlainToolTip {
        visible: hover.hovered
        text: qsTr("ui.sharedQuotaHelp")
    }
}
