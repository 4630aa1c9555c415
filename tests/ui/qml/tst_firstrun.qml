import QtQuick
import QtTest
import Quenvar.Ui
import "UiTestSupport.js" as Ui

TestCase {
    id: testCase

    name: "FirstRun"
    width: 1060
    height: 720
    visible: true
    when: windowShown

    readonly property string telegramRefusal: "Вставьте полную ссылку подписки из бота, а не ссылку на Telegram."

    Component {
        id: rootView

        ContentView {
            width: testCase.width
            height: testCase.height
            // The world's model is started by nobody: the test drives it.
            preview: true
        }
    }

    function showScreen() {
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

    function typeText(text) {
        for (let i = 0; i < text.length; ++i) {
            keyClick(text[i])
        }
    }

    function init() {
        world.reset()
    }

    function test_aFirstStartFocusesTheFieldAndAnEmptyReturnShowsTheLinkCheck() {
        const view = showScreen()
        const field = named(view, "welcome-link-field")
        tryVerify(function() { return field.activeFocus })
        verify(!named(view, "welcome-send").enabled)
        verify(!named(view, "welcome-error").visible)
        world.setSuppressImportAutoConnect(true)
        keyClick(Qt.Key_Return)
        const error = named(view, "welcome-error-text")
        tryVerify(function() { return error.text.length > 0 })
        verify(error.text.indexOf("Нужна ссылка подписки") === 0, error.text)
        compare(world.importedLinks.length, 0)
        // The link check never touches the flag.
        verify(world.suppressImportAutoConnect())
        world.setSuppressImportAutoConnect(false)
    }

    function test_invalidLinks_data() {
        return [
            {tag: "telegram", link: "https://t.me/quenvar_bot", error: telegramRefusal},
            {tag: "word", link: "subscription", error: telegramRefusal},
            {tag: "plain http", link: "http://links.quenvar.net/s/abc", error: telegramRefusal},
        ]
    }

    function test_invalidLinks(data) {
        const view = showScreen()
        const field = named(view, "welcome-link-field")
        tryVerify(function() { return field.activeFocus })
        typeText(data.link)
        verify(named(view, "welcome-send").enabled)
        keyClick(Qt.Key_Return)
        const error = named(view, "welcome-error-text")
        tryCompare(error, "text", data.error)
        compare(error.color, Theme.red)
        compare(world.importedLinks.length, 0)
        compare(world.userDefault("subscriptionURL"), undefined)
        compare(ClientModel.locations.length, 0)
        // One character removes the label at once.
        keyClick("x")
        verify(!named(view, "welcome-error").visible)
    }

    function test_aTrimmedLinkIsImportedAndTheScreenGivesWayToTheList() {
        const view = showScreen()
        const field = named(view, "welcome-link-field")
        tryVerify(function() { return field.activeFocus })
        typeText("  https://links.quenvar.net/s/abc  ")
        mouseClick(named(view, "welcome-send"))
        tryCompare(world, "importedLinks", ["https://links.quenvar.net/s/abc"])
        tryCompare(ClientModel.locations, "length", 3)
        tryVerify(function() { return Ui.findNamed(view, "welcome-view") === null })
    }

    function test_whileAnImportRunsTheScreenIsBusyAndASecondSubmitDoesNothing() {
        world.holdImports()
        world.setSuppressImportAutoConnect(true)
        const view = showScreen()
        const field = named(view, "welcome-link-field")
        const send = named(view, "welcome-send")
        tryVerify(function() { return field.activeFocus })
        typeText("https://links.quenvar.net/s/held")
        keyClick(Qt.Key_Return)
        tryCompare(world, "importedLinks", ["https://links.quenvar.net/s/held"])
        verify(!field.enabled)
        verify(!send.enabled)
        verify(named(view, "welcome-send-spinner").visible)
        compare(send.help, "Загружаем локации…")
        // The import may connect at once: the flag is lowered for it.
        verify(!world.suppressImportAutoConnect())
        keyClick(Qt.Key_Return)
        mouseClick(send)
        wait(50)
        compare(world.importedLinks.length, 1)
        world.releaseImports()
        tryCompare(ClientModel.locations, "length", 3)
        // Restored by the task, though the screen is gone.
        tryVerify(function() { return world.suppressImportAutoConnect() })
        world.setSuppressImportAutoConnect(false)
    }

    function test_aRefusedImportShowsItsFailureStoresNothingAndGivesTheFocusBack() {
        world.refuseImports()
        world.setSuppressImportAutoConnect(true)
        const view = showScreen()
        const field = named(view, "welcome-link-field")
        tryVerify(function() { return field.activeFocus })
        typeText("https://links.quenvar.net/s/empty")
        keyClick(Qt.Key_Return)
        const error = named(view, "welcome-error-text")
        tryVerify(function() { return error.text.length > 0 })
        compare(ClientModel.locations.length, 0)
        compare(world.userDefault("subscriptionURL"), undefined)
        tryVerify(function() { return field.enabled && field.activeFocus })
        verify(world.suppressImportAutoConnect())
        world.setSuppressImportAutoConnect(false)
        keyClick("x")
        verify(!named(view, "welcome-error").visible)
        compare(error.text, "")
    }

    function test_theModelsErrorIsShownRedactedAsPlainText() {
        world.setSubscriptionError("<b>Сбой</b><img src=\"https://198.51.100.9/p.png\"> "
                                   + "5058F28D-1E1E-45CB-A03A-91851633999D")
        const view = showScreen()
        const error = named(view, "welcome-error-text")
        compare(error.text, "<b>Сбой</b><img src=\"[URL скрыт] [ID скрыт]")
        compare(error.textFormat, Text.PlainText)
    }

    function test_aStoredLinkPrefillsTheFieldUnfocusedAndClearsTheModelsError() {
        world.setSubscriptionURL("https://links.quenvar.net/s/stored")
        world.setSubscriptionError("Сервер недоступен")
        const view = showScreen()
        const field = named(view, "welcome-link-field")
        compare(field.text, "https://links.quenvar.net/s/stored")
        wait(20)
        verify(!field.activeFocus)
        verify(named(view, "welcome-send").enabled)
        verify(!named(view, "welcome-error").visible)
    }

    function test_aRefreshElsewhereLooksLikeAnImportAndKeepsTheModelsError() {
        const view = showScreen()
        const field = named(view, "welcome-link-field")
        tryVerify(function() { return field.activeFocus })
        typeText("https://links.quenvar.net/s/x")
        world.setRefreshing(true)
        verify(!field.enabled)
        verify(named(view, "welcome-send-spinner").visible)
        keyClick(Qt.Key_Return)
        compare(world.importedLinks.length, 0)
        world.setSubscriptionError("Сервер недоступен")
        compare(named(view, "welcome-error-text").text, "Сервер недоступен")
        world.setRefreshing(false)
    }

    function test_englishSwitchesEveryTextAtOnceAndIsStored() {
        const view = showScreen()
        const title = named(view, "welcome-title")
        compare(title.text, "Добро пожаловать в Quenvar VPN")
        const picker = named(view, "welcome-language")
        compare(picker.currentText, "Русский")
        mouseClick(picker)
        tryVerify(function() { return picker.popup.opened })
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)
        tryVerify(function() { return world.userDefault("appLanguage") === "en" })
        tryCompare(title, "text", "Welcome to Quenvar VPN")
        compare(world.userDefault("AppleLanguages"), ["en"])
        compare(named(view, "welcome-subtitle").text, "Add your subscription and choose where to connect from")
        InterfaceLanguage.language = "ru"
        compare(title.text, "Добро пожаловать в Quenvar VPN")
        // A code outside the list writes nothing.
        InterfaceLanguage.language = "de"
        compare(world.userDefault("appLanguage"), "ru")
    }

    function test_theExportWritesARedactedPrivateFile() {
        world.setSubscriptionURL("https://links.quenvar.net/s/secret-token")
        world.answerSaveWith("report.txt")
        const view = showScreen()
        mouseClick(named(view, "welcome-diagnostics-export"))
        tryCompare(world, "saveRequests", 1)
        tryVerify(function() { return world.fileMode("report.txt") !== -1 })
        compare(world.fileMode("report.txt"), 384)
        const report = world.readFile("report.txt")
        verify(report.length > 0)
        verify(report.indexOf("secret-token") < 0, report)
        world.answerSaveWith("")
        mouseClick(named(view, "welcome-diagnostics-export"))
        tryCompare(world, "saveRequests", 2)
        world.drain()
    }

    function test_theFooterLinksOpenTheBotAndTheChannel() {
        const view = showScreen()
        const before = world.openedUrls.length
        mouseClick(named(view, "welcome-bot-link"))
        mouseClick(named(view, "welcome-support-link"))
        compare(world.openedUrls.slice(before), ["https://t.me/quenvar_bot", "https://t.me/quenvar"])
    }
}
