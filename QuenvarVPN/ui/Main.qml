import QtQuick
import QtQuick.Controls

// The one main window: ContentView, and the Help menu in place of the standard one.
ApplicationWindow {
    id: window

    // Render mode: the view runs on a preview model and touches nothing.
    property bool preview: false

    width: 1060
    height: 700
    minimumWidth: 720
    minimumHeight: 480
    visible: true
    title: "Quenvar VPN"
    color: Appearance.dark ? "#15171c" : "#f3f4f7"

    menuBar: MenuBar {
        objectName: "main-menu"

        Menu {
            objectName: "help-menu"
            title: Localization.localized("Справка")

            MenuItem {
                objectName: "help-support"
                text: Localization.localized("ui.support")
                onTriggered: HelpMenu.openSupport()
            }
            MenuItem {
                objectName: "help-bot-and-subscription"
                text: Localization.localized("ui.botAndSubscription")
                onTriggered: HelpMenu.openBotAndSubscription()
            }
            MenuSeparator {}
            MenuItem {
                objectName: "help-website"
                text: Localization.localized("ui.quenvarVpnWebsite")
                onTriggered: HelpMenu.openWebsite()
            }
        }
    }

    ContentView {
        objectName: "content-view"
        anchors.fill: parent
        preview: window.preview
        dark: Appearance.dark
    }
}
