import QtQuick
import QtTest
import Quenvar.Ui
import "UiTestSupport.js" as Ui

TestCase {
    id: testCase

    name: "ConnectionArea"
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

    function init() {
        world.reset()
        world.setSelectedID("")
        world.setConnectionState("disconnected")
        world.setRefreshState("idle")
        world.setClientUpdateRequired(false)
        world.model.connectionNoticeDismissed = false
    }

    function test_thePowerButtonFollowsTheState_data() {
        return [
            {tag: "disconnected", phase: "disconnected", status: "Не подключено", detail: "Подключиться",
             enabled: true, busy: false, dot: "secondary"},
            {tag: "connecting stays cancellable", phase: "connecting", status: "Подключение…", detail: "Отменить",
             enabled: true, busy: true, dot: "orange"},
            {tag: "disconnecting", phase: "disconnecting", status: "Отключение…", detail: "Отключение…",
             enabled: false, busy: true, dot: "orange"},
            {tag: "connected", phase: "connected", status: "Подключено", detail: "00:00:00", enabled: true,
             busy: false, dot: "green"},
            {tag: "failed", phase: "failed", status: "Ошибка подключения", detail: "Подключиться", enabled: true,
             busy: false, dot: "red"},
        ]
    }

    function test_thePowerButtonFollowsTheState(data) {
        const view = showWorkspace(2)
        world.setConnectionState(data.phase, "Ошибка")
        const button = named(view, "power-button")
        compare(named(view, "connection-status").text, data.status)
        compare(named(view, "connection-detail").text, data.detail)
        compare(button.enabled, data.enabled)
        compare(named(view, "power-progress").visible, data.busy)
        compare(named(view, "power-symbol").visible, !data.busy)
        const colours = {secondary: Theme.secondary, orange: Theme.orange, green: Theme.green, red: Theme.red}
        compare(named(view, "status-dot").color, colours[data.dot])
    }

    // The ring follows the input modality, not how the focus came: a key pressed in the window shows it on the
    // focused button, a click anywhere in the window hides it though the button keeps the focus.
    function test_theFocusRingShowsForKeyboardFocusOnly() {
        const view = showWorkspace(2)
        const button = named(view, "power-button")
        const ring = Ui.findNamed(button, "connection-focus-ring")
        verify(ring)
        button.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Shift)
        verify(ring.focused)
        compare(String(ring.border.color), String(Theme.controlAccent))
        // A click on the map area takes no focus: the button keeps it, the ring goes.
        mouseClick(named(view, "map-area"))
        verify(button.activeFocus)
        verify(!ring.focused, "a click hides the ring")
        compare(String(ring.border.color), "#00000000")
        keyClick(Qt.Key_Shift)
        verify(ring.focused, "a key brings it back")
        named(view, "sidebar-collapse").forceActiveFocus(Qt.TabFocusReason)
        verify(!ring.focused, "no ring without the focus")
        // Focus from a click, then the keyboard: the ring shows.
        button.forceActiveFocus(Qt.MouseFocusReason)
        mouseClick(named(view, "map-area"))
        verify(button.activeFocus)
        verify(!ring.focused, "a click's focus shows no ring")
        keyClick(Qt.Key_Shift)
        verify(ring.focused)
    }

    function test_theTitleShowsTheDisplayedLocationAndTheMapAreaCarriesTheNotices() {
        const view = showWorkspace(2)
        const list = named(view, "location-list")
        const title = named(view, "connection-title")
        verify(title.text.length > 0)
        world.setSelectedID("00000000-0000-0000-0000-000000000000")
        compare(title.text, "Ваше приватное подключение")
        verify(!named(view, "connection-subtitle").visible)
        verify(!named(view, "location-warning").visible)
        // The texts the view models build follow the language as the views' own do.
        InterfaceLanguage.language = "en"
        compare(title.text, "Your private connection")
        compare(named(view, "connection-status").text, "Not connected")
        compare(named(view, "locations-heading").text, "Locations")
        InterfaceLanguage.language = "ru"
        compare(title.text, "Ваше приватное подключение")

        const map = named(view, "map-area")
        verify(map.height >= 240, "map height " + map.height)
        const notices = named(view, "workspace-notices")
        let parent = notices.parent
        while (parent && parent !== map) {
            parent = parent.parent
        }
        compare(parent, map)
    }

    function test_theRefreshNoticeByState() {
        const view = showWorkspace(2)
        verify(!Ui.findNamed(view, "subscription-refresh-notice"), "idle: no notice")

        world.setRefreshState("updating")
        tryVerify(function() { return Ui.findNamed(view, "subscription-refresh-notice") !== null })
        compare(named(view, "subscription-notice-title").text, "Обновляю подписку…")
        verify(!named(view, "subscription-notice-close").visible, "no close button while updating")

        world.setRefreshState("failed", "Нет сети")
        const presentation = named(view, "subscription-notice-presentation")
        tryVerify(function() { return presentation.shown })
        compare(named(view, "subscription-notice-title").text, "Не удалось обновить подписку")
        compare(named(view, "subscription-notice-detail").text, "Нет сети")
        verify(named(view, "subscription-notice-retained").visible)
        const retry = named(view, "retry-subscription-refresh")
        verify(retry.visible)
        verify(retry.enabled)
        world.setBusy(true)
        verify(!retry.enabled, "no retry while busy")
        verify(!named(view, "refresh-subscription").enabled)
        world.setBusy(false)

        mouseClick(named(view, "subscription-notice-close"))
        verify(world.model.subscriptionNoticeDismissed)
        tryVerify(function() { return Ui.findNamed(view, "subscription-refresh-notice") === null })
    }

    function test_aSuccessCountsDownAndHidesItselfUnlessAnotherRefreshComes() {
        const view = showWorkspace(2)
        world.setRefreshState("succeeded")
        tryVerify(function() { return Ui.findNamed(view, "subscription-refresh-notice") !== null })
        const presentation = named(view, "subscription-notice-presentation")
        tryVerify(function() { return presentation.shown })
        verify(named(view, "subscription-notice-countdown").visible)
        world.advance(2000)
        world.setRefreshState("updating")
        world.advance(3000)
        compare(named(view, "subscription-notice-title").text, "Обновляю подписку…")
        verify(presentation.shown, "the first success's hiding was cancelled")
        world.setRefreshState("succeeded")
        world.advance(4799)
        verify(presentation.shown)
        world.advance(1)
        tryVerify(function() { return Ui.findNamed(view, "subscription-refresh-notice") === null })
    }

    function test_theConnectionNotice() {
        const view = showWorkspace(2)
        verify(!Ui.findNamed(view, "connection-issue-notice"), "no failure title: no notice")
        world.setConnectionState("failed", "Ошибка")
        const presentation = named(view, "connection-notice-presentation")
        tryVerify(function() { return presentation.shown })
        compare(named(view, "connection-notice-message").text, "Не удалось подключиться")
        const action = named(view, "connection-notice-action")
        compare(action.text, "Открыть журнал")
        mouseClick(action)
        compare(world.model.settingsSection, "logs")
        verify(world.model.showingSettings)
        world.model.showingSettings = false

        world.setClientUpdateRequired(true)
        compare(named(view, "connection-notice-action").text, "Обновить приложение")
        mouseClick(named(view, "connection-notice-action"))
        compare(world.model.settingsSection, "app")
        world.model.showingSettings = false

        const message = named(view, "connection-notice-message").text
        compare(message, "Требуется обновление приложения")
        mouseClick(named(view, "connection-notice-close"))
        verify(world.model.connectionNoticeDismissed)
        compare(named(view, "connection-notice-message").text, message, "kept while it fades out")
        tryVerify(function() { return Ui.findNamed(view, "connection-issue-notice") === null })
    }

    function test_dismissingDuringTheFadeInRemovesTheNotice() {
        const view = showWorkspace(2)
        world.setConnectionState("failed", "Ошибка")
        const presentation = named(view, "connection-notice-presentation")
        // At once: the fade-in step is still pending.
        world.model.connectionNoticeDismissed = true
        wait(50)
        verify(!presentation.shown, "the pending fade-in found a newer revision")
        tryVerify(function() { return presentation.presented === "" })
    }
}
