import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quenvar.Ui

// The first-run screen, shown while the subscription has no locations: the link import, the language, the links
// to the bot and the channel and the diagnostics export.
Rectangle {
    id: root

    objectName: "welcome-view"
    color: Theme.windowBackground

    WelcomeController {
        id: controller

        objectName: "welcome-controller"
        model: ClientModel
    }

    // Each showing starts afresh: the stored link fills the field, which asks for focus only when left empty.
    Component.onCompleted: {
        controller.show()
        linkField.text = controller.url
        root.requestFocusIfWanted()
    }

    readonly property bool fieldWantsFocus: controller.focused && linkField.enabled
    onFieldWantsFocusChanged: requestFocusIfWanted()

    // Once per rising edge of focused and enabled together, and never over a field that is being edited.
    function requestFocusIfWanted() {
        if (!fieldWantsFocus || linkField.activeFocus) {
            return
        }
        Qt.callLater(function() {
            if (controller.focused && linkField.enabled) {
                linkField.forceActiveFocus()
            }
        })
    }

    Connections {
        target: controller

        // The model's link reaches the field only while nobody types in it.
        function onUrlChanged() {
            if (!linkField.activeFocus && linkField.text !== controller.url) {
                linkField.text = controller.url
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            Layout.fillHeight: true
            Layout.minimumHeight: 60
        }

        ColumnLayout {
            objectName: "welcome-content"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 650
            Layout.preferredWidth: 650
            Layout.leftMargin: 32
            Layout.rightMargin: 32
            spacing: 24

            Image {
                objectName: "welcome-app-icon"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 88
                Layout.preferredHeight: 88
                source: "image://icon/app-icon"
                sourceSize: Qt.size(176, 176)
                smooth: true
                visible: status === Image.Ready
            }

            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                spacing: 10

                Text {
                    objectName: "welcome-title"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: qsTr("ui.welcomeToQuenvarVpn")
                    color: Theme.primary
                    font.family: Theme.fontFamily
                    font.pixelSize: 30
                    font.weight: Font.DemiBold
                }

                Text {
                    objectName: "welcome-subtitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: qsTr("ui.addYourSubscriptionAndChooseWhereToConnectFrom")
                    color: Theme.secondary
                    font.family: Theme.fontFamily
                    font.pixelSize: 16
                }
            }

            ColumnLayout {
                objectName: "welcome-import"
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                Layout.maximumWidth: 540
                spacing: 12

                Text {
                    textFormat: Text.PlainText
                    text: qsTr("ui.subscriptionLink")
                    color: Theme.primary
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    font.weight: Font.Medium
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12

                    Item {
                        id: fieldFrame

                        Layout.fillWidth: true
                        implicitHeight: 24 + 2 * 14

                        HoverHandler {
                            id: fieldHover
                        }

                        Rectangle {
                            anchors.fill: parent
                            radius: 12
                            color: Theme.textBackground
                            opacity: 0.55
                        }

                        TextField {
                            id: linkField

                            objectName: "welcome-link-field"
                            anchors.fill: parent
                            anchors.leftMargin: 16
                            anchors.rightMargin: 16
                            anchors.topMargin: 14
                            anchors.bottomMargin: 14
                            padding: 0
                            enabled: !controller.busy
                            background: null
                            color: Theme.primary
                            placeholderText: qsTr("ui.pasteYourLinkFromQuenvarVpnBot")
                            placeholderTextColor: Theme.secondary
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                            selectByMouse: true
                            Accessible.name: qsTr("ui.subscriptionLink")
                            onTextEdited: controller.url = text
                            onAccepted: controller.submit()
                            onActiveFocusChanged: controller.focused = activeFocus
                        }

                        // The I-beam over the padded area, and a click elsewhere in the window ends the focus.
                        FieldFocusRegion {
                            anchors.fill: parent
                            enabled: linkField.enabled
                            focused: controller.focused
                            onFocusedChanged: controller.focused = focused
                        }

                        Rectangle {
                            objectName: "welcome-link-border"
                            anchors.fill: parent
                            radius: 12
                            color: "transparent"
                            border.width: controller.focused ? 2 : 1
                            border.color: controller.focused
                                          ? Theme.controlAccent
                                          : Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b,
                                                    fieldHover.hovered && !controller.busy ? 0.32 : 0.16)
                        }
                    }

                    WelcomeSendButton {
                        objectName: "welcome-send"
                        busy: controller.busy
                        enabled: controller.canSend
                        onClicked: controller.submit()
                    }
                }

                RowLayout {
                    objectName: "welcome-error"
                    Layout.fillWidth: true
                    visible: controller.errorText.length > 0
                    spacing: 6

                    Image {
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: 16
                        Layout.preferredHeight: 16
                        sourceSize: Qt.size(32, 32)
                        source: Theme.icon("alert-circle", Theme.red)
                    }

                    Text {
                        objectName: "welcome-error-text"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: controller.errorText
                        color: Theme.red
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                    }
                }
            }

            SettingsActionButton {
                objectName: "welcome-diagnostics-export"
                Layout.alignment: Qt.AlignHCenter
                iconName: "share"
                text: qsTr("Сохранить отчёт…")
                onClicked: controller.exportDiagnostics()

                PointerCursor {}
            }

            Text {
                objectName: "welcome-preview-notice"
                Layout.alignment: Qt.AlignHCenter
                visible: ClientModel.preview
                textFormat: Text.PlainText
                text: qsTr("ui.uiPreviewChangesAreNotSaved")
                color: Theme.orange
                font.family: Theme.fontFamily
                font.pixelSize: 11
            }
        }

        Item {
            Layout.fillHeight: true
            Layout.minimumHeight: 40
        }

        RowLayout {
            objectName: "welcome-footer"
            Layout.fillWidth: true
            Layout.leftMargin: 32
            Layout.rightMargin: 32
            Layout.bottomMargin: 24

            ComboBox {
                id: languagePicker

                objectName: "welcome-language"
                model: InterfaceLanguage.options
                textRole: "title"
                valueRole: "value"
                Component.onCompleted: currentIndex = indexOfValue(InterfaceLanguage.language)
                Accessible.name: qsTr("ui.language")
                font.family: Theme.fontFamily
                onActivated: InterfaceLanguage.language = currentValue

                Connections {
                    target: InterfaceLanguage

                    function onLanguageChanged() {
                        languagePicker.currentIndex = languagePicker.indexOfValue(InterfaceLanguage.language)
                    }
                }

                PointerCursor {}
            }

            Item {
                Layout.fillWidth: true
            }

            SettingsActionButton {
                objectName: "welcome-bot-link"
                text: qsTr("ui.getALinkFromTheBot")
                onClicked: HelpMenu.openBotAndSubscription()

                PointerCursor {}
            }

            SettingsActionButton {
                objectName: "welcome-support-link"
                text: qsTr("ui.support")
                onClicked: HelpMenu.openSupport()

                PointerCursor {}
            }
        }
    }
}
