#pragma once

#include "QuenvarCore/base/Clock.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <string>

namespace quenvar {

class ClientModel;

// The two in-window notices (the last subscription refresh, a connection problem) and the refresh button. Each
// notice has a value, empty while it is hidden: the view fades a notice in when its value becomes non-empty, swaps
// it in place when the value changes and fades it out when it empties, each step guarded by its own revision.
class WorkspaceNoticesModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString subscriptionValue READ subscriptionValue NOTIFY changed)
    Q_PROPERTY(QString subscriptionKind READ subscriptionKind NOTIFY changed)
    Q_PROPERTY(QString subscriptionTitle READ subscriptionTitle NOTIFY changed)
    Q_PROPERTY(QString subscriptionDetail READ subscriptionDetail NOTIFY changed)
    Q_PROPERTY(bool locationsRetained READ locationsRetained NOTIFY changed)
    Q_PROPERTY(QString locationsRetainedText READ locationsRetainedText NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)
    Q_PROPERTY(bool closeShown READ closeShown NOTIFY changed)
    Q_PROPERTY(QString connectionMessage READ connectionMessage NOTIFY changed)
    Q_PROPERTY(QString connectionValue READ connectionValue NOTIFY changed)
    Q_PROPERTY(bool connectionSeparated READ connectionSeparated NOTIFY changed)
    Q_PROPERTY(QString connectionActionText READ connectionActionText NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY changed)
    Q_PROPERTY(QString refreshTooltip READ refreshTooltip NOTIFY changed)

public:
    // The refresh's success stays this long; the countdown bar drains over `countdown`.
    static constexpr std::chrono::milliseconds countdown{5000};

    struct View {
        // "" while hidden; else the state's case and its date or message, so that a new success is a new value.
        std::string subscriptionValue;
        // "updating", "succeeded" or "failed", "" while idle; these lines stay while a dismissed notice fades out.
        std::string subscriptionKind;
        std::string subscriptionTitle;
        // The completion time of a success, the failure's message.
        std::string subscriptionDetail;
        bool locationsRetained = false;
        std::string locationsRetainedText;
        bool retryEnabled = false;
        bool closeShown = false;
        // The connection problem's message, and the same "" while hidden.
        std::string connectionMessage;
        std::string connectionValue;
        bool connectionSeparated = false;
        std::string connectionActionText;
        bool refreshing = false;
        bool refreshEnabled = false;
        std::string refreshTooltip;

        friend bool operator==(const View&, const View&) = default;
    };

    explicit WorkspaceNoticesModel(ClientModel* model, QObject* parent = nullptr);

    static View viewOf(const ClientModel& model);
    const View& view() const noexcept { return view_; }

    // The countdown bar's share left of a success at `completedAt`, 0 to 1.
    static double countdownRemaining(Clock::WallTime completedAt, Clock::WallTime now);
    // The same for the success shown now, on the model's clock; 0 without one.
    Q_INVOKABLE double countdownRemaining() const;

    QString subscriptionValue() const { return text(view_.subscriptionValue); }
    QString subscriptionKind() const { return text(view_.subscriptionKind); }
    QString subscriptionTitle() const { return text(view_.subscriptionTitle); }
    QString subscriptionDetail() const { return text(view_.subscriptionDetail); }
    bool locationsRetained() const noexcept { return view_.locationsRetained; }
    QString locationsRetainedText() const { return text(view_.locationsRetainedText); }
    bool retryEnabled() const noexcept { return view_.retryEnabled; }
    bool closeShown() const noexcept { return view_.closeShown; }
    QString connectionMessage() const { return text(view_.connectionMessage); }
    QString connectionValue() const { return text(view_.connectionValue); }
    bool connectionSeparated() const noexcept { return view_.connectionSeparated; }
    QString connectionActionText() const { return text(view_.connectionActionText); }
    bool refreshing() const noexcept { return view_.refreshing; }
    bool refreshEnabled() const noexcept { return view_.refreshEnabled; }
    QString refreshTooltip() const { return text(view_.refreshTooltip); }

    Q_INVOKABLE void dismissSubscriptionNotice();
    Q_INVOKABLE void dismissConnectionNotice();
    // The connection notice's button: the application pane when an update is required, else the logs.
    Q_INVOKABLE void openConnectionAction();
    // The retry and refresh buttons: an ordinary refresh of the stored link, the settings without one. Refused
    // while the button would be disabled.
    Q_INVOKABLE void retryRefresh();
    Q_INVOKABLE void refreshSubscription();

public slots:
    void refresh();

signals:
    void changed();

private:
    static QString text(const std::string& value) { return QString::fromStdString(value); }
    void startOrdinaryRefresh();

    QPointer<ClientModel> model_;
    View view_;
};

} // namespace quenvar
