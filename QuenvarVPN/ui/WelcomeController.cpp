/*
 * Runs the import of a subscription link and merges its progress and error with those of the
 * client model. submit marks the screen as importing and starts a task that checks the link and
 * refreshes the model; finishImport then brings the outcome back. Busy state and error text are
 * derived on each read from both sources, so signals from either side are passed on as this
 * object's own.
 */
#include "QuenvarVPN/ui/WelcomeController.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/config/StatusText.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/model/ModelTask.h"

namespace quenvar {
namespace {

// Restores the model's flag when the refresh returns or throws.
class SuppressionRestore {
public:
    SuppressionRestore(ClientModel& model, bool previous)
        : model_(&model)
        , previous_(previous) {}
    ~SuppressionRestore() {
        if (model_) {
            model_->setSuppressImportAutoConnect(previous_);
        }
    }
    SuppressionRestore(const SuppressionRestore&) = delete;
    SuppressionRestore& operator=(const SuppressionRestore&) = delete;

private:
    // The refresh suspends while this object is alive, and the model may be destroyed meanwhile;
    // the pointer is then null and nothing is restored.
    QPointer<ClientModel> model_;
    bool previous_;
};

bool isBlank(const QString& text) {
    for (const QChar c : text) {
        if (!c.isSpace()) {
            return false;
        }
    }
    return true;
}

} // namespace

WelcomeController::WelcomeController(QObject* parent)
    : QObject(parent) {}

WelcomeController::~WelcomeController() = default;

QObject* WelcomeController::modelObject() const {
    return model_.data();
}

void WelcomeController::setModelObject(QObject* model) {
    auto* clientModel = qobject_cast<ClientModel*>(model);
    if (clientModel == model_) {
        return;
    }
    if (model_) {
        // Drops all connections from the old model to this object, so its later signals no longer
        // reach the screen.
        disconnect(model_, nullptr, this, nullptr);
    }
    model_ = clientModel;
    if (model_) {
        connect(model_, &ClientModel::isRefreshingChanged, this, &WelcomeController::busyChanged);
        connect(model_, &ClientModel::subscriptionErrorChanged, this, &WelcomeController::errorChanged);
    }
    // Busy state and error text depend on the model, so a swap announces them along with the model
    // itself.
    emit modelChanged();
    emit busyChanged();
    emit errorChanged();
}

void WelcomeController::setUrl(const QString& url) {
    if (url == url_) {
        return;
    }
    url_ = url;
    emit urlChanged();
    // canSend depends on the text but is notified through busyChanged, so an edit has to emit it
    // as well.
    emit busyChanged();
    setError(std::nullopt);
    if (model_ && !busy()) {
        model_->clearSubscriptionError();
    }
}

void WelcomeController::setFocused(bool focused) {
    if (focused == focused_) {
        return;
    }
    focused_ = focused;
    emit focusedChanged();
}

bool WelcomeController::busy() const {
    return importing_ || (model_ && model_->isRefreshing());
}

bool WelcomeController::canSend() const {
    return !busy() && !isBlank(url_);
}

QString WelcomeController::errorText() const {
    const std::string* text = error_ ? &*error_ : nullptr;
    if (text == nullptr && model_ && model_->subscriptionError()) {
        text = &*model_->subscriptionError();
    }
    if (text == nullptr) {
        return {};
    }
    return QString::fromStdString(redactLogText(localized(*text)));
}

void WelcomeController::show() {
    const QString stored = model_ ? QString::fromStdString(model_->subscriptionURL()) : QString();
    // The prefill is an edit: a stored link clears an earlier model error.
    setUrl(stored);
    setFocused(stored.isEmpty());
}

void WelcomeController::submit() {
    if (!model_ || busy()) {
        return;
    }
    // Set before the task starts: if the task ended within start(), setting it afterwards would
    // undo finishImport and leave the screen busy.
    setImporting(true);
    setError(std::nullopt);
    QPointer<WelcomeController> screen(this);
    QPointer<ClientModel> model(model_);
    // A copy, so edits made during the import do not change the link being imported.
    const std::string text = url_.toStdString();
    task_ = ModelTask::start([screen, model, text](std::stop_token) -> QCoro::Task<> {
        std::optional<std::string> failure;
        try {
            if (!model) {
                co_return;
            }
            // Validation sits inside the try, so its exception becomes the screen's error just as
            // one from the refresh does.
            const std::string link = model->validateImportLink(text);
            // Reads the flag before the next line clears it. The guard's scope is the try block,
            // so the flag is back in place before finishImport runs, after success and failure
            // alike.
            SuppressionRestore restore(*model, model->suppressImportAutoConnect());
            model->setSuppressImportAutoConnect(false);
            co_await model->refreshSubscription(link, true);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (screen) {
            screen->finishImport(std::move(failure));
        }
    });
}

void WelcomeController::finishImport(std::optional<std::string> error) {
    if (error) {
        setError(std::move(error));
        // setFocused ignores an unchanged value, so going through false makes sure
        // focusedChanged(true) is emitted even when the field already counted as focused.
        setFocused(false);
        setFocused(true);
    }
    // Last, so that whoever handles busyChanged already finds the error in place.
    setImporting(false);
}

void WelcomeController::exportDiagnostics() {
    if (model_) {
        model_->exportDiagnostics();
    }
}

void WelcomeController::setImporting(bool importing) {
    if (importing == importing_) {
        return;
    }
    importing_ = importing;
    emit busyChanged();
}

void WelcomeController::setError(std::optional<std::string> error) {
    if (error == error_) {
        return;
    }
    error_ = std::move(error);
    emit errorChanged();
}

} // namespace quenvar
