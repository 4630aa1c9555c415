import QtQuick
import QtTest
import Quenvar.Ui
import "UiTestSupport.js" as Ui

TestCase {
    id: testCase

    name: "Sidebar"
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

    function showWorkspace(count) {
        world.storeSubscription(count)
        world.setRefreshState("idle")
        const view = createTemporaryObject(rootView, testCase)
        verify(view)
        waitForRendering(view)
        return view
    }

    function named(view, name) {
        const item = Ui.findNamed(view, name)
        verify(item, name)
        return item
    }

    // The list's rows in the order the list shows them.
    function rows(view) {
        const list = named(view, "location-list")
        const found = []
        const children = list.contentItem.children
        for (let i = 0; i < children.length; ++i) {
            if (children[i].objectName === "location-row") {
                found.push(children[i])
            }
        }
        found.sort(function(a, b) { return a.index - b.index })
        return found
    }

    function init() {
        world.reset()
        world.setInstallingHelper(false)
        world.setSelectedID("")
        world.setConnectionState("disconnected")
    }

    function test_theHeadingCounts_data() {
        return [{tag: "one", count: 1}, {tag: "two hundred", count: 200}]
    }

    function test_theHeadingCounts(data) {
        const view = showWorkspace(data.count)
        compare(named(view, "locations-count").text, String(data.count))
        compare(named(view, "locations-heading").text, "Локации")
        // A lazy list: two hundred locations build about a window's worth of rows.
        const built = rows(view).length
        verify(built >= 1 && built <= 20, "rows built: " + built)
    }

    function test_rowForms_data() {
        return [
            {tag: "normal", dense: false, compact: false, height: 62, flag: 27, width: 300},
            {tag: "dense", dense: true, compact: false, height: 40, flag: 22, width: 300},
            {tag: "compact", dense: false, compact: true, height: 48, flag: 27, width: 88},
            {tag: "compact over dense", dense: true, compact: true, height: 48, flag: 27, width: 88},
        ]
    }

    function test_rowForms(data) {
        world.setUserDefault("denseSidebar", data.dense)
        world.setUserDefault("compactSidebar", data.compact)
        const view = showWorkspace(3)
        waitForRendering(view)
        const shown = rows(view)
        compare(shown.length, 3)
        compare(shown[0].height, data.height)
        compare(Ui.findNamed(shown[0], "location-row-flag").font.pixelSize, data.flag)
        compare(named(view, "location-sidebar").implicitWidth, data.width)
        compare(Ui.findNamed(shown[0], "location-row-details").visible, !data.compact)
    }

    function test_theCollapseButtonTogglesAndComesBack() {
        const view = showWorkspace(3)
        const sidebar = named(view, "location-sidebar")
        const button = named(view, "sidebar-collapse")
        compare(button.tip, "Свернуть до флагов")
        mouseClick(button)
        compare(sidebar.compactSidebar, true)
        compare(sidebar.implicitWidth, 88)
        tryCompare(sidebar, "width", 88)
        compare(named(view, "sidebar-collapse").tip, "Развернуть боковую панель")
        mouseClick(named(view, "sidebar-collapse"))
        compare(sidebar.compactSidebar, false)
        compare(sidebar.implicitWidth, 300)

        // The same from the keyboard, there and back; Ctrl+S alone is not it.
        keyClick(Qt.Key_S, Qt.ControlModifier)
        compare(sidebar.compactSidebar, false)
        keyClick(Qt.Key_S, Qt.ControlModifier | Qt.MetaModifier)
        compare(sidebar.compactSidebar, true)
        keyClick(Qt.Key_S, Qt.ControlModifier | Qt.MetaModifier)
        compare(sidebar.compactSidebar, false)
    }

    // Both forms come from the user defaults, as an earlier launch left them; what is absent or of another type is
    // the ordinary form.
    function test_theStoredFormsAreReadAtStart_data() {
        return [
            {tag: "absent", compact: undefined, dense: undefined, height: 62, width: 300},
            {tag: "collapsed", compact: true, dense: undefined, height: 48, width: 88},
            {tag: "dense", compact: false, dense: true, height: 40, width: 300},
            {tag: "texts are not booleans", compact: "true", dense: "1", height: 62, width: 300},
        ]
    }

    function test_theStoredFormsAreReadAtStart(data) {
        if (data.compact !== undefined) {
            world.setUserDefault("compactSidebar", data.compact)
        }
        if (data.dense !== undefined) {
            world.setUserDefault("denseSidebar", data.dense)
        }
        const view = showWorkspace(3)
        compare(rows(view)[0].height, data.height)
        compare(named(view, "location-sidebar").implicitWidth, data.width)
    }

    // The collapse stays for the next launch: it is written at once, and a new window starts collapsed.
    function test_theCollapseIsStoredForTheNextLaunch() {
        let view = showWorkspace(3)
        mouseClick(named(view, "sidebar-collapse"))
        compare(world.userDefault("compactSidebar"), true)
        view.destroy()
        wait(0)
        view = showWorkspace(3)
        compare(named(view, "location-sidebar").compactSidebar, true)
        compare(named(view, "location-sidebar").implicitWidth, 88)
        keyClick(Qt.Key_S, Qt.ControlModifier | Qt.MetaModifier)
        compare(world.userDefault("compactSidebar"), false)
        compare(named(view, "location-sidebar").implicitWidth, 300)
    }

    function test_aRowIsMarkedOnlyWhenItsLocationIsSelected() {
        const view = showWorkspace(3)
        world.setSelectedID("")
        let shown = rows(view)
        for (let i = 0; i < shown.length; ++i) {
            verify(!shown[i].selected, "nothing selected: no row is marked")
        }
        // The title shows the first location all the same.
        compare(named(view, "connection-title").text, shown[0].name)

        world.setSelectedID(shown[2].profileId)
        shown = rows(view)
        verify(!shown[0].selected)
        verify(shown[2].selected)
        compare(named(view, "connection-title").text, shown[2].name)
    }

    function test_noRowTakesAClickWhileTheHelperInstalls() {
        const view = showWorkspace(3)
        world.setSelectedID(rows(view)[1].profileId)
        world.setInstallingHelper(true)
        const shown = rows(view)
        let clicks = 0
        shown[0].clicked.connect(function() { clicks += 1 })
        for (let i = 0; i < shown.length; ++i) {
            verify(!shown[i].enabled)
        }
        mouseClick(shown[0])
        compare(clicks, 0)
        verify(shown[1].selected, "the selected row still shows as selected")
        verify(!shown[0].selected)

        world.setInstallingHelper(false)
        verify(shown[0].enabled)
        mouseClick(shown[0])
        compare(clicks, 1)
    }
}
