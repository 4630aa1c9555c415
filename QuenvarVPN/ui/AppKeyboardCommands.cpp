/*
 * Turns key presses in the window into calls on the client model. The item registers itself as key
 * handler of whichever window its scene belongs to; a press is then masked to four modifiers,
 * looked up in a fixed table, tested against whether settings are showing and run by a switch. The
 * handler's result tells the window whether the key was used. Quitting goes through one
 * replaceable function shared by the whole process, and refreshing runs as its own task, so
 * neither finishes inside the key handler.
 */
#include "QuenvarVPN/ui/AppKeyboardCommands.h"

#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/model/ModelTask.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QTimer>

namespace quenvar {
namespace {

// Masking lets the keypad's Enter work: it arrives as Key_Enter with Control and the keypad flag,
// and only Control is left to compare with the table row.
constexpr Qt::KeyboardModifiers commandModifiers =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// Whether a command applies; a command that does not apply lets the key pass, except where the table says.
enum class When { always, settingsOpen, settingsClosed };

enum class Command { quit, refresh, paneApp, paneNetwork, paneLogs, toggle, openSettings, down, up, latency, close };

struct KeyCommand {
    int key;
    Qt::KeyboardModifiers modifiers;
    When when;
    Command command;
};

// The search stops at the first row with the same key and modifiers, before `when` is tested. A
// second row for the same chord under another condition would therefore never be reached.
const KeyCommand keyCommands[] = {
    {Qt::Key_Q, Qt::ControlModifier, When::always, Command::quit},
    {Qt::Key_R, Qt::ControlModifier, When::always, Command::refresh},
    {Qt::Key_1, Qt::ControlModifier, When::settingsOpen, Command::paneApp},
    {Qt::Key_2, Qt::ControlModifier, When::settingsOpen, Command::paneNetwork},
    {Qt::Key_3, Qt::ControlModifier, When::settingsOpen, Command::paneLogs},
    {Qt::Key_Return, Qt::ControlModifier, When::settingsClosed, Command::toggle},
    {Qt::Key_Enter, Qt::ControlModifier, When::settingsClosed, Command::toggle},
    {Qt::Key_Comma, Qt::ControlModifier, When::always, Command::openSettings},
    {Qt::Key_Down, Qt::AltModifier, When::settingsClosed, Command::down},
    {Qt::Key_Up, Qt::AltModifier, When::settingsClosed, Command::up},
    {Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier, When::always, Command::latency},
    {Qt::Key_Escape, Qt::NoModifier, When::settingsOpen, Command::close},
};

// The setter and the Ctrl+Q command share this one function object. As a local static it is built
// on first use, whatever the order of static initialisation.
std::function<void()>& quitRequest() {
    static std::function<void()> request = [] {
        QCoreApplication::quit();
    };
    return request;
}

// The connect issue's actions are found by name, so the table binds to them wherever they are declared.
void invokeByName(ClientModel& model, const char* name) {
    // The name must match an invokable method of the model exactly; the compiler does not check
    // it, so a rename there has to be repeated here.
    QMetaObject::invokeMethod(&model, name);
}

void invokeByName(ClientModel& model, const char* name, int argument) {
    QMetaObject::invokeMethod(&model, name, Q_ARG(int, argument));
}

} // namespace

AppKeyboardCommands::AppKeyboardCommands(QQuickItem* parent)
    : WindowProbeItem(parent) {}

AppKeyboardCommands::~AppKeyboardCommands() {
    // The handler is cleared only while it is still this item, so another item that has since
    // registered on the same window keeps its place. The window pointer is null if the window was
    // destroyed first.
    if (window_ && WindowEventMonitor::of(*window_).keyHandler() == this) {
        WindowEventMonitor::of(*window_).setKeyHandler(nullptr);
    }
}

QObject* AppKeyboardCommands::modelObject() const {
    return model_.data();
}

void AppKeyboardCommands::setModelObject(QObject* model) {
    // An object of another type casts to null, so it detaches the current model just as null does.
    auto* clientModel = qobject_cast<ClientModel*>(model);
    if (clientModel == model_) {
        return;
    }
    model_ = clientModel;
    emit modelChanged();
}

void AppKeyboardCommands::setQuitRequest(std::function<void()> request) {
    quitRequest() = std::move(request);
}

void AppKeyboardCommands::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemSceneChange) {
        // The old window must be released before the pointer is overwritten. Leaving a scene
        // brings a null window, and then nothing is registered.
        if (window_ && WindowEventMonitor::of(*window_).keyHandler() == this) {
            WindowEventMonitor::of(*window_).setKeyHandler(nullptr);
        }
        window_ = value.window;
        if (window_) {
            WindowEventMonitor::of(*window_).setKeyHandler(this);
        }
    }
    WindowProbeItem::itemChange(change, value);
}

bool AppKeyboardCommands::handleWindowKey(const QKeyEvent& event) {
    if (!model_) {
        return false;
    }
    const Qt::KeyboardModifiers modifiers = event.modifiers() & commandModifiers;
    const KeyCommand* found = nullptr;
    for (const KeyCommand& command : keyCommands) {
        // Modifiers are compared as a whole: Ctrl+Shift+P runs the latency test, while Ctrl+P
        // matches no row and passes.
        if (command.key == event.key() && command.modifiers == modifiers) {
            found = &command;
            break;
        }
    }
    if (found == nullptr) {
        return false;
    }
    ClientModel& model = *model_;
    const bool settingsOpen = model.showingSettings();
    // Ctrl+1 with settings closed, or Ctrl+Return with them open, is left for other handlers.
    if ((found->when == When::settingsOpen && !settingsOpen) || (found->when == When::settingsClosed && settingsOpen)) {
        return false;
    }
    switch (found->command) {
    case Command::quit:
        model.setShowingSettings(false);
        // The zero timer runs the request from the event loop, after this handler has returned.
        // The function is looked up when the timer fires, so one set in between is used, and an
        // empty one does nothing.
        QTimer::singleShot(0, QCoreApplication::instance(), [] {
            if (quitRequest()) {
                quitRequest()();
            }
        });
        break;
    case Command::refresh:
        // Consumed also while busy: the window's refresh shortcut must not run then either.
        if (!model.isBusy()) {
            // The task holds the model weakly, as the model may be gone by the time the body runs.
            ModelTask::start([model = QPointer<ClientModel>(&model)](std::stop_token) -> QCoro::Task<> {
                if (model) {
                    co_await model->refreshSubscriptionOrOpenSettings(false);
                }
            });
        }
        break;
    case Command::paneApp:
        model.setSettingsSection("app");
        break;
    case Command::paneNetwork:
        model.setSettingsSection("network");
        break;
    case Command::paneLogs:
        model.setSettingsSection("logs");
        break;
    case Command::toggle:
        invokeByName(model, "toggleConnection");
        break;
    case Command::openSettings:
        // The section is chosen first, so the settings appear on that pane. With settings already
        // open, the chord just switches to it.
        model.setSettingsSection("app");
        model.setShowingSettings(true);
        break;
    case Command::down:
        invokeByName(model, "moveSelection", 1);
        break;
    case Command::up:
        invokeByName(model, "moveSelection", -1);
        break;
    case Command::latency:
        invokeByName(model, "requestLatencyTest");
        break;
    case Command::close:
        model.setShowingSettings(false);
        break;
    }
    return true;
}

} // namespace quenvar
