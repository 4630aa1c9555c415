// moc reads this file for the recording model and cannot read the concepts the store's header pulls in.
#ifndef Q_MOC_RUN
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/shell/ApplicationContext.h"
#include "QuenvarVPN/ui/AppKeyboardCommands.h"
#include "tests/unit/app/ModelTestSupport.h"
#endif

#include <QKeyEvent>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// The connect issue's actions, recorded under the names the table calls.
class RecordingModel final : public ClientModel {
    Q_OBJECT

public:
    using ClientModel::ClientModel;

    // Q_INVOKABLE puts the method into the meta-object, where a caller that has only its name can
    // find it at run time.
    Q_INVOKABLE void toggleConnection() { calls.push_back("toggleConnection"); }
    Q_INVOKABLE void moveSelection(int step) { calls.push_back("moveSelection " + std::to_string(step)); }
    Q_INVOKABLE void requestLatencyTest() { calls.push_back("requestLatencyTest"); }

    // Kept in call order, with an argument joined by a space: moveSelection(-1) is stored as
    // "moveSelection -1", so a key row can name call and argument in one string.
    std::vector<std::string> calls;
};

// Counts the keys that go on past the window's monitor: installed on the window before the monitor, it sees an
// event only after the monitor let it pass.
class KeyRecorder final : public QObject {
public:
    // Qt runs the filter installed last first, and a filter that returns true ends the delivery. A
    // consumed key therefore never arrives here, and returning false leaves a passed key on its
    // way to the window.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            ++passed;
        }
        return false;
    }
    // Counts up over the recorder's whole life and is not reset between presses.
    int passed = 0;
};

// Only the user defaults are filled in. The store is new on each call, so what one model saves
// cannot reach the next.
ClientModelDependencies previewDependencies() {
    ClientModelDependencies dependencies;
    dependencies.userDefaults = std::make_shared<InMemoryKeyValueStore>();
    return dependencies;
}

// One key press: the state before it (`settingsOpen`, `busy`), whether it is consumed, and what
// holds afterwards. Rows for keys that pass fill in the later fields as well, so a key that is let
// through but still changes something fails too.
struct KeyRow {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool settingsOpen;
    bool busy;
    bool consumed;
    // Afterwards.
    bool settingsShown;
    // Each press starts from "network", so this value means that the section stayed, or, for
    // Ctrl+2, that it was chosen.
    const char* section;
    const char* call;
    int quits;
};

constexpr Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
constexpr Qt::KeyboardModifiers none = Qt::NoModifier;

// Commands stand next to their near misses, because the modifiers must match exactly: Shift added
// to Ctrl+R makes it pass, and so does Shift taken from Ctrl+Shift+P. The keypad flag is the
// exception. Qt sets it for keys of the keypad, so Ctrl+Enter and Alt+Up work with it present.
const KeyRow keyRows[] = {
    {"Ctrl+Q closes the sheet and asks to quit", Qt::Key_Q, ctrl, true, false, true, false, "network", "", 1},
    {"Ctrl+R refreshes (no link: the settings open)", Qt::Key_R, ctrl, false, false, true, true, "network", "", 0},
    {"Ctrl+R while busy is consumed and does nothing", Qt::Key_R, ctrl, false, true, true, false, "network", "", 0},
    {"Ctrl+Shift+R passes", Qt::Key_R, ctrl | Qt::ShiftModifier, false, false, false, false, "network", "", 0},
    {"Meta+R (Control on the Mac) passes", Qt::Key_R, Qt::MetaModifier, false, false, false, false, "network", "", 0},
    {"Ctrl+1 with the settings closed passes", Qt::Key_1, ctrl, false, false, false, false, "network", "", 0},
    {"Ctrl+1 with the settings open", Qt::Key_1, ctrl, true, false, true, true, "app", "", 0},
    {"Ctrl+2 with the settings open", Qt::Key_2, ctrl, true, false, true, true, "network", "", 0},
    {"Ctrl+3 with the settings open", Qt::Key_3, ctrl, true, false, true, true, "logs", "", 0},
    {"Ctrl+Return toggles", Qt::Key_Return, ctrl, false, false, true, false, "network", "toggleConnection", 0},
    {"Ctrl+Enter of the keypad toggles", Qt::Key_Enter, ctrl | Qt::KeypadModifier, false, false, true, false, "network",
     "toggleConnection", 0},
    {"Ctrl+Return with the settings open passes", Qt::Key_Return, ctrl, true, false, false, true, "network", "", 0},
    {"Ctrl+Alt+Return passes", Qt::Key_Return, ctrl | Qt::AltModifier, false, false, false, false, "network", "", 0},
    {"Ctrl+comma opens the application pane", Qt::Key_Comma, ctrl, false, false, true, true, "app", "", 0},
    {"Alt+Down moves on", Qt::Key_Down, Qt::AltModifier, false, false, true, false, "network", "moveSelection 1", 0},
    {"Alt+Up of the keypad moves back", Qt::Key_Up, Qt::AltModifier | Qt::KeypadModifier, false, false, true, false,
     "network", "moveSelection -1", 0},
    {"Alt+Down with the settings open passes", Qt::Key_Down, Qt::AltModifier, true, false, false, true, "network", "",
     0},
    {"Down alone passes", Qt::Key_Down, none, false, false, false, false, "network", "", 0},
    {"Ctrl+Shift+P tests the latency", Qt::Key_P, ctrl | Qt::ShiftModifier, false, false, true, false, "network",
     "requestLatencyTest", 0},
    {"Ctrl+P passes", Qt::Key_P, ctrl, false, false, false, false, "network", "", 0},
    {"Escape closes the settings", Qt::Key_Escape, none, true, false, true, false, "network", "", 0},
    {"Escape with the settings closed passes", Qt::Key_Escape, none, false, false, false, false, "network", "", 0},
    {"Shift+Escape passes", Qt::Key_Escape, Qt::ShiftModifier, true, false, false, true, "network", "", 0},
};

TEST(KeyboardCommandsTest, TheTableConsumesExactlyItsKeys) {
    Localization localization;
    Appearance appearance;
    struct NoOpener final : UrlOpener {
        void open(const QUrl&) override {}
    } opener;
    HelpMenu helpMenu({"https://t.me/a", "https://t.me/b", "https://example.org/"}, opener);
    int quits = 0;
    // The request belongs to the class and not to one item, so this handler serves the items of
    // all rows. The counter is set back to zero before each press.
    AppKeyboardCommands::setQuitRequest([&quits] { ++quits; });

    for (const KeyRow& row : keyRows) {
        SCOPED_TRACE(row.name);
        // Model, engine and window are built anew for each row, so no state crosses over. The
        // model is declared before the engine and is therefore destroyed after it, while the
        // engine's context may still refer to it.
        RecordingModel model(previewDependencies(), true);
        QQmlEngine engine;
        installApplicationContext(engine, {localization, appearance, helpMenu, model});
        QQmlComponent component(&engine);
        // Created from QML and not by the C++ constructor, so that the row also covers the binding
        // of `model` to the ClientModel that installApplicationContext provides.
        component.setData("import QtQuick\nimport Quenvar.Ui\nItem { AppKeyboardCommands { model: ClientModel } }",
                          QUrl());
        std::unique_ptr<QObject> root(component.create());
        ASSERT_NE(root, nullptr) << component.errorString().toStdString();
        QQuickWindow window;
        KeyRecorder recorder;
        // Must come before the item enters the window: the monitor arrives with the item and has
        // to be the later filter to be asked first.
        window.installEventFilter(&recorder);
        auto* item = qobject_cast<QQuickItem*>(root.get());
        item->setParentItem(window.contentItem());

        model.setSettingsSection("network");
        model.setShowingSettings(row.settingsOpen);
        // The busy rows use the model's preparing-for-exit state, set directly through the test
        // access and lifted again at the end of the row.
        ClientModelTestAccess::setPreparingForExit(model, row.busy);
        quits = 0;
        QKeyEvent press(QEvent::KeyPress, row.key, row.modifiers);
        // sendEvent delivers at once and through the window's event filters, so the window needs
        // neither to be shown nor to have the focus.
        QCoreApplication::sendEvent(&window, &press);
        // The predicate is never true, so the wait ends by its 30 ms limit. It gives anything that
        // the press left to the event loop time to happen before the checks.
        test::pumpUntil([&] { return false; }, std::chrono::milliseconds(30));

        EXPECT_EQ(recorder.passed, row.consumed ? 0 : 1);
        EXPECT_EQ(model.showingSettings(), row.settingsShown);
        EXPECT_EQ(model.settingsSection(), row.section);
        // A row without a call is compared with an empty list. A list holding one empty string has
        // size one and would not equal a model that recorded nothing.
        EXPECT_EQ(model.calls,
                  std::string(row.call).empty() ? std::vector<std::string>{} : std::vector<std::string>{row.call});
        EXPECT_EQ(quits, row.quits);
        ClientModelTestAccess::setPreparingForExit(model, false);
        // The window is destroyed before `root`, so the item leaves it first. setParentItem sets
        // the visual parent only; the item stays owned by `root`.
        item->setParentItem(nullptr);
    }
    // Drops the handler, which refers to the local `quits` and would otherwise outlive it in the
    // class.
    AppKeyboardCommands::setQuitRequest({});
}

// Without the item in the window, or with its model gone, every key passes.
TEST(KeyboardCommandsTest, WithoutItsWindowOrModelNothingIsConsumed) {
    Localization localization;
    Appearance appearance;
    struct NoOpener final : UrlOpener {
        void open(const QUrl&) override {}
    } opener;
    HelpMenu helpMenu({"https://t.me/a", "https://t.me/b", "https://example.org/"}, opener);
    // Held by pointer so that the test can destroy the model while the item is still in the
    // window.
    auto model = std::make_unique<RecordingModel>(previewDependencies(), true);
    QQuickWindow window;
    KeyRecorder recorder;
    window.installEventFilter(&recorder);
    AppKeyboardCommands commands;
    commands.setModelObject(model.get());
    commands.setParentItem(window.contentItem());

    // One event object serves all three presses, since sendEvent does not take ownership of it.
    QKeyEvent toggle(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
    QCoreApplication::sendEvent(&window, &toggle);
    EXPECT_EQ(recorder.passed, 0);
    EXPECT_EQ(model->calls.size(), 1u);

    // The two conditions are taken away one at a time. Here the item is still in the window and
    // lacks only its model; below it leaves the window too. `passed` adds up over the presses: 0,
    // then 1, then 2.
    model.reset();
    QCoreApplication::sendEvent(&window, &toggle);
    EXPECT_EQ(recorder.passed, 1);

    commands.setParentItem(nullptr);
    QCoreApplication::sendEvent(&window, &toggle);
    EXPECT_EQ(recorder.passed, 2);
}

} // namespace
} // namespace quenvar

#include "KeyboardCommandsTest.moc"
