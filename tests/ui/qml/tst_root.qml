import QtQuick
import QtTest
import Quenvar.Ui
import "UiTestSupport.js" as Ui

TestCase {
    id: testCase

    name: "Root"
    width: 1060
    height: 720
    visible: true
    when: windowShown

    Component {
        id: rootView

        ContentView {
            width: testCase.width
            height: testCase.height
            preview: true
        }
    }

    function init() {
        world.reset()
    }

    function showRoot() {
        const view = createTemporaryObject(rootView, testCase)
        waitForRendering(view)
        return view
    }

    function latencyAlert(view) {
        return Ui.findNamed(view, "latency-alert")
    }

    function test_theFirstRunScreenWhileThereAreNoLocationsThenTheList() {
        const view = showRoot()
        verify(Ui.findNamed(view, "welcome-view"))
        world.storeSubscription(2)
        tryVerify(function() { return Ui.findNamed(view, "welcome-view") === null })
        verify(Ui.findNamed(view, "location-list"))
    }

    function test_theLatencyAlertClosesByItsButtonOrEscapeAndClearsTheNotice() {
        const view = showRoot()
        const alert = latencyAlert(view)
        verify(!alert.visible)
        world.setLatencyNotice("Задержка проверена")
        tryVerify(function() { return alert.opened })
        compare(Ui.findNamed(alert.contentItem, "latency-alert-title").text, "Проверка задержки")
        compare(Ui.findNamed(alert.contentItem, "latency-alert-message").text, "Задержка проверена")
        mouseClick(Ui.findNamed(alert.contentItem, "latency-alert-ok"))
        tryVerify(function() { return !alert.visible })
        verify(!ClientModel.hasLatencyNotice)
        // Only a new notice brings it back.
        wait(50)
        verify(!alert.visible)
        world.setLatencyNotice("Снова")
        tryVerify(function() { return alert.opened })
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return !alert.visible })
        verify(!ClientModel.hasLatencyNotice)
    }

    function test_theSettingsStandInNamesItsPaneAndClosesByEscape() {
        const view = showRoot()
        const sheet = Ui.findNamed(view, "settings-sheet")
        keyClick(Qt.Key_Comma, Qt.ControlModifier)
        tryVerify(function() { return sheet.opened })
        compare(sheet.width, 740)
        compare(sheet.height, 560)
        compare(Ui.findNamed(sheet.contentItem, "settings-section").text, "app")
        keyClick(Qt.Key_2, Qt.ControlModifier)
        compare(Ui.findNamed(sheet.contentItem, "settings-section").text, "network")
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return !sheet.visible })
        verify(!ClientModel.showingSettings)
    }
}
