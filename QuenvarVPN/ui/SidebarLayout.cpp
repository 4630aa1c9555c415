#include "QuenvarVPN/ui/SidebarLayout.h"

#include "QuenvarCore/platform/KeyValueStore.h"

namespace quenvar {
namespace {

constexpr std::string_view compactSidebarKey = "compactSidebar";
constexpr std::string_view denseSidebarKey = "denseSidebar";

} // namespace

SidebarLayout::SidebarLayout(std::shared_ptr<KeyValueStore> userDefaults, QObject* parent)
    : QObject(parent)
    , userDefaults_(std::move(userDefaults)) {}

bool SidebarLayout::compactSidebar() const {
    return userDefaults_->get<bool>(compactSidebarKey).value_or(false);
}

void SidebarLayout::setCompactSidebar(bool compact) {
    const bool changed = compact != compactSidebar();
    userDefaults_->set(compactSidebarKey, compact);
    if (changed) {
        emit compactSidebarChanged();
    }
}

bool SidebarLayout::denseSidebar() const {
    return userDefaults_->get<bool>(denseSidebarKey).value_or(false);
}

void SidebarLayout::setDenseSidebar(bool dense) {
    const bool changed = dense != denseSidebar();
    userDefaults_->set(denseSidebarKey, dense);
    if (changed) {
        emit denseSidebarChanged();
    }
}

} // namespace quenvar
