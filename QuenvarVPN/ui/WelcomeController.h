#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>
#include <string>

namespace quenvar {

class ClientModel;
class ModelTask;

// The first-run screen's state and actions (QML: WelcomeController { model: ClientModel }): the link, the import it
// starts, the error it shows and the export. The import runs on as the model's once started: filling the locations
// replaces the screen before the refresh returns, so the task reaches the screen only through a QPointer.
class WelcomeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModelObject NOTIFY modelChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(bool focused READ focused WRITE setFocused NOTIFY focusedChanged)
    Q_PROPERTY(bool importing READ importing NOTIFY busyChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY busyChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorChanged)

public:
    explicit WelcomeController(QObject* parent = nullptr);
    ~WelcomeController() override;

    QObject* modelObject() const;
    void setModelObject(QObject* model);

    const QString& url() const noexcept { return url_; }
    // Every change (typing, pasting, the prefill) clears the screen's error and, unless an import or refresh runs,
    // the model's.
    void setUrl(const QString& url);
    bool focused() const noexcept { return focused_; }
    void setFocused(bool focused);
    bool importing() const noexcept { return importing_; }
    // An import of this screen or any refresh of the model.
    bool busy() const;
    // The send button: not busy and a link that is more than white space.
    bool canSend() const;
    // The screen's error, else the model's, each localized and then redacted; empty without one.
    QString errorText() const;

    // The screen shows: the stored link fills the field, which asks for focus only when that leaves it empty.
    Q_INVOKABLE void show();
    // The send button and Return in the field: nothing while busy; an empty link runs too, for the check's message.
    Q_INVOKABLE void submit();
    // The diagnostics report through the save chooser, redacted into a 0600 file.
    Q_INVOKABLE void exportDiagnostics();

signals:
    void modelChanged();
    void urlChanged();
    void focusedChanged();
    void busyChanged();
    void errorChanged();

private:
    void setImporting(bool importing);
    void setError(std::optional<std::string> error);
    void finishImport(std::optional<std::string> error);

    QPointer<ClientModel> model_;
    QString url_;
    bool focused_ = false;
    bool importing_ = false;
    std::optional<std::string> error_;
    std::shared_ptr<ModelTask> task_;
};

} // namespace quenvar
