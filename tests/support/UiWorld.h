#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <string>

// Declared only: moc cannot read the concepts of the store's header.
namespace quenvar {
class ClientModel;
class KeyValueStore;
} // namespace quenvar

namespace quenvar::test {

class TempDirectory;

// The views' world (QML: `world`): a real ClientModel on a manual clock and timers, a home of temporary XDG
// directories with the user defaults in it, the bundle's language tables on that store, and doubles for the
// protected import (answering with generated locations, refusing, or held until released), the URL opener, the save
// chooser and the quit request. Main thread.
class UiWorld final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* model READ modelObject CONSTANT)
    Q_PROPERTY(QStringList importedLinks READ importedLinks NOTIFY importsChanged)
    Q_PROPERTY(QStringList openedUrls READ openedUrls NOTIFY openedChanged)
    Q_PROPERTY(int quitRequests READ quitRequests NOTIFY quitRequested)
    Q_PROPERTY(int saveRequests READ saveRequests NOTIFY saveRequested)

public:
    UiWorld();
    ~UiWorld() override;

    ClientModel& model();
    QObject* modelObject();
    KeyValueStore& userDefaults();
    TempDirectory& home();
    // Gives the engine the application's context on this world, and `world`.
    void install(QQmlEngine& engine);

    QStringList importedLinks() const;
    QStringList openedUrls() const;
    int quitRequests() const noexcept;
    int saveRequests() const noexcept;

    // Back to the first run: no locations, no stored link or error, the sidebar's stored forms absent, the doubles'
    // records empty and their answers the default (imports answer with three locations at once, the chooser cancels).
    Q_INVOKABLE void reset();
    // The next imports answer with `count` generated locations (40 flags with cities, in turn).
    Q_INVOKABLE void answerImportsWith(int count);
    // The next imports answer with a body that has no usable location.
    Q_INVOKABLE void refuseImports();
    // Imports wait until released (or the world goes).
    Q_INVOKABLE void holdImports();
    Q_INVOKABLE void releaseImports();
    // A subscription of `count` locations, as a finished import leaves it (the stored link included).
    Q_INVOKABLE void storeSubscription(int count);
    // The save chooser's next answer: a file in the home (an empty name cancels).
    Q_INVOKABLE void answerSaveWith(const QString& fileName);
    Q_INVOKABLE QString homePath(const QString& relative) const;
    Q_INVOKABLE QString readFile(const QString& relative) const;
    // The file's permission bits; -1 when it is missing.
    Q_INVOKABLE int fileMode(const QString& relative) const;
    // A stored user default as QML sees it: a text, a boolean, a list of texts or undefined.
    Q_INVOKABLE QVariant userDefault(const QString& key) const;
    // Stores a boolean or a text as an earlier launch would have left it.
    Q_INVOKABLE void setUserDefault(const QString& key, const QVariant& value);
    Q_INVOKABLE void setSubscriptionError(const QString& text);
    Q_INVOKABLE void setRefreshing(bool refreshing);
    Q_INVOKABLE void setSuppressImportAutoConnect(bool suppress);
    Q_INVOKABLE bool suppressImportAutoConnect() const;
    Q_INVOKABLE void setBusy(bool busy);
    Q_INVOKABLE void setSubscriptionURL(const QString& url);
    // An empty text clears the notice.
    Q_INVOKABLE void setLatencyNotice(const QString& notice);
    // The connection's phase as the model shows it: "disconnected", "connecting", "connected" (with `elapsed`
    // seconds) or "failed" with its message.
    Q_INVOKABLE void setPhase(const QString& phase, const QString& message = QString(), int elapsed = 0);
    Q_INVOKABLE void setDark(bool dark);
    // The desktop's switches, as the installed engine's Theme reads them on the next activation (at once here).
    Q_INVOKABLE void setReduceMotion(bool reduce);
    Q_INVOKABLE void setIncreaseContrast(bool increase);
    Q_INVOKABLE void advance(int milliseconds);
    Q_INVOKABLE void drain();

    // The main window's states, set as the model's own operations leave them.
    // "disconnected", "connecting", "connected", "disconnecting" or "failed" (with its message).
    Q_INVOKABLE void setConnectionState(const QString& phase, const QString& message = {});
    Q_INVOKABLE void setHelperStatusUncertain();
    Q_INVOKABLE void setInstallingHelper(bool installing);
    // "idle", "updating", "succeeded" (now on the world's clock) or "failed" (with its message).
    Q_INVOKABLE void setRefreshState(const QString& kind, const QString& message = {});
    // An empty identifier selects nothing.
    Q_INVOKABLE void setSelectedID(const QString& id);
    Q_INVOKABLE void setClientUpdateRequired(bool required);

signals:
    void importsChanged();
    void openedChanged();
    void quitRequested();
    void saveRequested();

private:
    class Opener;
    class Chooser;
    struct State;

    std::unique_ptr<State> state_;
};

// The body of a subscription of `count` generated locations of the list; from 41 on, the allow-list location
// besides them.
std::string generatedSubscriptionBody(int count);

} // namespace quenvar::test
