#pragma once

#include <QObject>
#include <memory>

namespace quenvar {

class KeyValueStore;

// The sidebar's two stored forms (QML: SidebarLayout), kept in the user defaults across launches: compactSidebar
// (collapsed to flags) and denseSidebar (rows without descriptions), each false when absent or of another type.
class SidebarLayout : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool compactSidebar READ compactSidebar WRITE setCompactSidebar NOTIFY compactSidebarChanged)
    Q_PROPERTY(bool denseSidebar READ denseSidebar WRITE setDenseSidebar NOTIFY denseSidebarChanged)

public:
    explicit SidebarLayout(std::shared_ptr<KeyValueStore> userDefaults, QObject* parent = nullptr);

    bool compactSidebar() const;
    void setCompactSidebar(bool compact);
    bool denseSidebar() const;
    void setDenseSidebar(bool dense);

signals:
    void compactSidebarChanged();
    void denseSidebarChanged();

private:
    std::shared_ptr<KeyValueStore> userDefaults_;
};

} // namespace quenvar
