#include "QuenvarVPN/ui/SidebarLayout.h"

#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/platform/KeyValueStore.h"

namespace quenvar {
namespace {

constexpr std::string_view compactSidebarKey = "compactSidebar";
constexpr std::string_view denseSidebarKey = "denseSidebar";

// A settings file that cannot be written (a full disk, a read-only home) leaves the stored form as it was: the click
// is logged, never a crash of the window.
bool store(KeyValueStore& userDefaults, std::string_view key, bool value) noexcept {
    try {
        userDefaults.set(key, value);
        return true;
    } catch (const std::exception& error) {
        DebugLog::error(DebugLog::Component::mac, "sidebar-layout-store", error);
        return false;
    }
}

} // namespace

SidebarLayout::SidebarLayout(std::shared_ptr<KeyValueStore> userDefaults, QObject* parent)
    : QObject(parent)
    , userDefaults_(std::move(userDefaults)) {}

bool SidebarLayout::compactSidebar() const {
    return userDefaults_->get<bool>(compactSidebarKey).value_or(false);
}

void SidebarLayout::setCompactSidebar(bool compact) {
    const bool changed = compact != compactSidebar();
    if (store(*userDefaults_, compactSidebarKey, compact) && changed) {
        emit compactSidebarChanged();
    }
}

bool SidebarLayout::denseSidebar() const {
    return userDefaults_->get<bool>(denseSidebarKey).value_or(false);
}

void SidebarLayout::setDenseSidebar(bool dense) {
    const bool changed = dense != denseSidebar();
    if (store(*userDefaults_, denseSidebarKey, dense) && changed) {
        emit denseSidebarChanged();
    }
}

} // namespace quenvar
