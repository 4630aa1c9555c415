#pragma once

#include "QuenvarVPN/ui/WindowEventMonitor.h"

#include <QPointer>
#include <functional>

namespace quenvar {

class ClientModel;

// The main window's keys (QML: AppKeyboardCommands { model: ClientModel }), seen before any item: a fixed table
// whose keys it consumes; every other key passes. Command maps to Ctrl, Option to Alt, Control to Meta; the
// modifiers must match exactly (the keypad flag is dropped). It holds the model weakly.
class AppKeyboardCommands : public WindowProbeItem, public WindowKeyHandler {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModelObject NOTIFY modelChanged)

public:
    explicit AppKeyboardCommands(QQuickItem* parent = nullptr);
    ~AppKeyboardCommands() override;

    QObject* modelObject() const;
    void setModelObject(QObject* model);

    // Ctrl+Q's request to quit; the application's quit coordination decides. Tests replace it.
    static void setQuitRequest(std::function<void()> request);

    bool handleWindowKey(const QKeyEvent& event) override;

signals:
    void modelChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    QPointer<ClientModel> model_;
    QPointer<QQuickWindow> window_;
};

} // namespace quenvar
