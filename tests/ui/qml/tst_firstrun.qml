import QtQuick
import QtTest
import Quenvar.Ui

TestCase {
    id: testCase

    name: "FirstRun"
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

    function findNamed(item, name) {
        if (item.objectName === name) {
            return item
        }
        const children = item.children
        for (let i = 0; i < children.length; ++i) {
            const found = findNamed(children[i], name)
            if (found) {
                return found
            }
        }
        return null
    }

    function showScreen() {
        const view = createTemporaryObject(rootView, testCase)
        verify(view)
        waitForRendering(view)
        return view
    }

    function test_emptyReturnShowsTheLinkCheck() {
        const view = showScreen()
        const field = findNamed(view, "welcome-link-field")
        const send = findNamed(view, "welcome-send")
        tryVerify(function() { return field.activeFocus })
        verify(!send.enabled)
        keyClick(Qt.Key_Return)
        const error = findNamed(view, "welcome-error-text")
        tryVerify(function() { return error.text.length > 0 })
        compare(world.importedLinks.length, 0)
    }
}
