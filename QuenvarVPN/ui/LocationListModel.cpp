/*
 * Turns the client model's profiles into cached rows of plain values for a list view. Each
 * modelChanged builds a complete new set of rows, and refresh compares it with the cache to choose
 * between a reset and single-row updates. The view reads only the cache, so what it sees changes
 * inside refresh alone. A selection goes the other way, from a row to its identifier and on to the
 * live profile.
 */
#include "QuenvarVPN/ui/LocationListModel.h"

#include "QuenvarVPN/model/ClientModel.h"

#include <algorithm>

namespace quenvar {

namespace {

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// Order and length both count: (a, b) against (b, a) is a difference, and so is (a) against (a,
// b), because std::equal gets both end iterators.
bool sameIdentifiers(const std::vector<LocationListModel::Row>& left,
                     const std::vector<LocationListModel::Row>& right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](const auto& a, const auto& b) { return a.id == b.id; });
}

} // namespace

LocationListModel::LocationListModel(ClientModel* model, QObject* parent)
    : QAbstractListModel(parent)
    , model_(model) {
    if (model_) {
        connect(model_, &ClientModel::modelChanged, this, &LocationListModel::refresh);
    }
    rows_ = currentRows();
}

int LocationListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant LocationListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) {
        return {};
    }
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case profileIdRole:
        return text(row.id);
    case nameRole:
    case Qt::DisplayRole:
        return text(row.name);
    case descriptionRole:
        return text(row.description);
    case flagRole:
        return text(row.flag);
    case latencyRole:
        return text(row.latency);
    case selectedRole:
        return row.selected;
    default:
        return {};
    }
}

QHash<int, QByteArray> LocationListModel::roleNames() const {
    return {
        {profileIdRole, "profileId"}, {nameRole, "name"},       {descriptionRole, "description"},
        {flagRole, "flag"},           {latencyRole, "latency"}, {selectedRole, "selected"},
    };
}

void LocationListModel::select(int row) {
    if (!model_ || row < 0 || static_cast<std::size_t>(row) >= rows_.size()) {
        return;
    }
    // The row as the list shows it: a click lands on the location of that identifier, wherever it is now.
    const std::string& id = rows_[static_cast<std::size_t>(row)].id;
    for (const ServerProfile& profile : model_->profiles()) {
        if (profile.id == id) {
            model_->selectProfile(profile);
            // Selecting may change the model and, through modelChanged, replace rows_, which `id`
            // points into. Returning at once keeps both the reference and the loop's iterator from
            // being used afterwards.
            return;
        }
    }
}

QString LocationListModel::countText() const {
    return QString::number(count());
}

std::vector<LocationListModel::Row> LocationListModel::currentRows() const {
    std::vector<Row> rows;
    if (!model_) {
        return rows;
    }
    // This shared pointer keeps the catalog alive while the loop hands its raw pointer to each
    // profile.
    const std::shared_ptr<const LocationCatalog> catalog = model_->catalog();
    const std::string language = model_->interfaceLanguage();
    const std::optional<std::string>& selectedID = model_->selectedID();
    rows.reserve(model_->profiles().size());
    for (const ServerProfile& profile : model_->profiles()) {
        rows.push_back({profile.id, profile.localizedName(catalog.get(), language),
                        profile.localizedDescription(catalog.get(), language),
                        profile.displayEmoji ? *profile.displayEmoji : profile.flag, profile.latencyText(language),
                        selectedID && *selectedID == profile.id});
    }
    return rows;
}

void LocationListModel::refresh() {
    std::vector<Row> rows = currentRows();
    if (!sameIdentifiers(rows, rows_)) {
        // Taken before the move empties `rows`. Three locations in another order reset the list
        // without countChanged; three becoming four emit it too.
        const bool countMoved = rows.size() != rows_.size();
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        if (countMoved) {
            emit countChanged();
        }
        return;
    }
    // From here both lists have the same length and the same identifier at each index, so one
    // index serves both.
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& old = rows_[index];
        const Row& now = rows[index];
        if (old == now) {
            continue;
        }
        QList<int> roles;
        if (old.name != now.name) {
            // data() answers both roles with the name, so both have to be reported.
            roles << nameRole << Qt::DisplayRole;
        }
        if (old.description != now.description) {
            roles << descriptionRole;
        }
        if (old.flag != now.flag) {
            roles << flagRole;
        }
        if (old.latency != now.latency) {
            roles << latencyRole;
        }
        if (old.selected != now.selected) {
            roles << selectedRole;
        }
        // `old` refers to this very element, so the comparisons must be done before the
        // assignment. The signal comes after it, since a view may call data() while handling
        // dataChanged.
        rows_[index] = now;
        const QModelIndex changed = createIndex(static_cast<int>(index), 0);
        emit dataChanged(changed, changed, roles);
    }
}

} // namespace quenvar
