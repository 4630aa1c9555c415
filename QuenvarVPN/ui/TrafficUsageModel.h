#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <string>

namespace quenvar {

class ClientModel;
struct SubscriptionSummary;

// The traffic block of the footer: the usage text, the usage bar's fraction and the expiry line, all from the
// model's subscription summary. The view keeps the animated bypass flag and picks the title and the shared-quota
// note by it.
class TrafficUsageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString usageText READ usageText NOTIFY changed)
    Q_PROPERTY(double fraction READ fraction NOTIFY changed)
    Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)
    Q_PROPERTY(bool bypassEnabled READ bypassEnabled NOTIFY changed)
    Q_PROPERTY(QString subscriptionTitle READ subscriptionTitle NOTIFY changed)
    Q_PROPERTY(QString bypassTitle READ bypassTitle NOTIFY changed)
    Q_PROPERTY(QString sharedQuotaText READ sharedQuotaText NOTIFY changed)

public:
    struct View {
        std::string usageText;
        double fraction = 0;
        // "ui.subscriptionUntilValue" with the date; "" without an expiry.
        std::string expiryText;
        bool bypassEnabled = false;
        std::string subscriptionTitle;
        std::string bypassTitle;
        std::string sharedQuotaText;

        friend bool operator==(const View&, const View&) = default;
    };

    explicit TrafficUsageModel(ClientModel* model, QObject* parent = nullptr);

    static View viewOf(const ClientModel& model);
    const View& view() const noexcept { return view_; }

    // Used over total, 0 to 1: 0 without both figures or with a total below 1.
    static double usageFraction(const SubscriptionSummary& summary);

    // The bar's accessible value: the usage text, and the shared-quota note while the bypass is on.
    Q_INVOKABLE QString accessibleValue(bool bypassContext) const;

    QString usageText() const { return text(view_.usageText); }
    double fraction() const noexcept { return view_.fraction; }
    QString expiryText() const { return text(view_.expiryText); }
    bool bypassEnabled() const noexcept { return view_.bypassEnabled; }
    QString subscriptionTitle() const { return text(view_.subscriptionTitle); }
    QString bypassTitle() const { return text(view_.bypassTitle); }
    QString sharedQuotaText() const { return text(view_.sharedQuotaText); }

public slots:
    void refresh();

signals:
    void changed();

private:
    static QString text(const std::string& value) { return QString::fromStdString(value); }

    QPointer<ClientModel> model_;
    View view_;
};

} // namespace quenvar
