#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <string>

namespace quenvar {

class ClientModel;

// What the connection area and the sidebar's toolbar show: the title block, the warning line, the power button
// with its status lines, the location the map shows and the latency button. Every text is final (looked up in the
// interface language); the view only lays it out. One signal for all of it, raised only when something differs.
class ConnectionAreaModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(bool subtitleShown READ subtitleShown NOTIFY changed)
    Q_PROPERTY(bool warningShown READ warningShown NOTIFY changed)
    Q_PROPERTY(QString warningText READ warningText NOTIFY changed)
    Q_PROPERTY(QString statusTone READ statusTone NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString detailText READ detailText NOTIFY changed)
    Q_PROPERTY(bool detailIsElapsed READ detailIsElapsed NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool powerAccented READ powerAccented NOTIFY changed)
    Q_PROPERTY(bool powerEnabled READ powerEnabled NOTIFY changed)
    Q_PROPERTY(QString powerTitle READ powerTitle NOTIFY changed)
    Q_PROPERTY(QString mapProfileId READ mapProfileId NOTIFY changed)
    Q_PROPERTY(bool latencyEnabled READ latencyEnabled NOTIFY changed)
    Q_PROPERTY(QString latencyText READ latencyText NOTIFY changed)

public:
    // The dot beside the status line: "secondary", "orange", "green" or "red"; the theme gives the colours.
    struct View {
        std::string title;
        std::string subtitle;
        bool subtitleShown = false;
        bool warningShown = false;
        std::string warningText;
        std::string statusTone = "secondary";
        std::string statusText;
        // The elapsed time while connected, else the button's title.
        std::string detailText;
        bool detailIsElapsed = false;
        bool busy = false;
        bool powerAccented = false;
        bool powerEnabled = false;
        std::string powerTitle;
        // The connected location while a switch to another is pending, else the displayed one; empty for none.
        std::string mapProfileId;
        bool latencyEnabled = false;
        std::string latencyText;

        friend bool operator==(const View&, const View&) = default;
    };

    explicit ConnectionAreaModel(ClientModel* model, QObject* parent = nullptr);

    // The view of a model as it stands now.
    static View viewOf(const ClientModel& model);
    const View& view() const noexcept { return view_; }

    QString title() const { return text(view_.title); }
    QString subtitle() const { return text(view_.subtitle); }
    bool subtitleShown() const noexcept { return view_.subtitleShown; }
    bool warningShown() const noexcept { return view_.warningShown; }
    QString warningText() const { return text(view_.warningText); }
    QString statusTone() const { return text(view_.statusTone); }
    QString statusText() const { return text(view_.statusText); }
    QString detailText() const { return text(view_.detailText); }
    bool detailIsElapsed() const noexcept { return view_.detailIsElapsed; }
    bool busy() const noexcept { return view_.busy; }
    bool powerAccented() const noexcept { return view_.powerAccented; }
    bool powerEnabled() const noexcept { return view_.powerEnabled; }
    QString powerTitle() const { return text(view_.powerTitle); }
    QString mapProfileId() const { return text(view_.mapProfileId); }
    bool latencyEnabled() const noexcept { return view_.latencyEnabled; }
    QString latencyText() const { return text(view_.latencyText); }

    // The settings button: the application pane, then the sheet.
    Q_INVOKABLE void openSettings();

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
