import QtQuick
import QtQuick.Controls
import Quenvar.Ui

// The one main window: ContentView, and the Help menu in place of the standard one.
ApplicationWindow {
    id: window

    // Render mode: the view runs on a preview model and touches nothing.
    property bool preview: false

    width: 1060
    height: 720
    minimumWidth: 960
    minimumHeight: 640
    visible: true
    title: qsTr("ui.quenvarVpn")
    // The whole window's locale is the interface language, not the desktop's.
    locale: InterfaceLanguage.locale
    color: Theme.windowBackground

    // The desktop's reduce-motion and contrast switches may change while the window is in the background.
    onActiveChanged: {
        if (active) {
            Theme.refreshAccessibility()
        }
    }

    menuBar: MenuBar {
        objectName: "main-menu"

        Menu {
            objectName: "help-menu"
            title: qsTr("Справка")

            MenuItem {
                objectName: "help-support"
                text: qsTr("ui.support")
                onTriggered: HelpMenu.openSupport()
            }
            MenuItem {
                objectName: "help-bot-and-subscription"
                text: qsTr("ui.botAndSubscription")
                onTriggered: HelpMenu.openBotAndSubscription()
            }
            MenuSeparator {}
            MenuItem {
                objectName: "help-website"
                text: qsTr("ui.quenvarVpnWebsite")
                onTriggered: HelpMenu.openWebsite()
            }
        }
    }

    ContentView {
        objectName: "content-view"
        anchors.fill: parent
        preview: window.preview
    }
}
