#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <string>
#include <vector>

namespace quenvar {

class ClientModel;

// The sidebar's rows, one per location of the model in its order. A change of the identifiers (a new subscription,
// a location added or gone, another order) resets the list; a change of what a row shows (a latency figure, the
// selection, the language) only reports the rows that differ, so the list keeps its scroll position and delegates.
class LocationListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The heading's number, a plain integer.
    Q_PROPERTY(QString countText READ countText NOTIFY countChanged)

public:
    enum Role {
        profileIdRole = Qt::UserRole + 1,
        nameRole,
        descriptionRole,
        flagRole,
        latencyRole,
        selectedRole,
    };
    Q_ENUM(Role)

    struct Row {
        std::string id;
        std::string name;
        std::string description;
        std::string flag; // the display emoji when the location has one
        std::string latency;
        // Only when the model's selectedID is this location's: with nothing selected no row is marked.
        bool selected = false;

        friend bool operator==(const Row&, const Row&) = default;
    };

    explicit LocationListModel(ClientModel* model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const noexcept { return static_cast<int>(rows_.size()); }
    QString countText() const;
    const std::vector<Row>& rows() const noexcept { return rows_; }

    // A click on a row: the model selects that location (it refuses while the helper installs).
    Q_INVOKABLE void select(int row);

public slots:
    // Builds the rows again from the model; the language's change calls it too.
    void refresh();

signals:
    void countChanged();

private:
    std::vector<Row> currentRows() const;

    QPointer<ClientModel> model_;
    std::vector<Row> rows_;
};

} // namespace quenvar
