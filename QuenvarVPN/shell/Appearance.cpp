/*
 * Reads the stored appearance setting and passes it to the object the views observe, treating
 * everything but an exact "light" as dark.
 */
#include "QuenvarVPN/shell/Appearance.h"

#include "QuenvarCore/platform/KeyValueStore.h"

namespace quenvar {

std::string storedAppearance(const KeyValueStore& userDefaults) {
    return userDefaults.get<std::string>("appAppearance") == "light" ? "light" : "dark";
}

void Appearance::setDark(bool dark) {
    // Setting the same value again emits nothing, so bound views are not re-evaluated.
    if (dark_ == dark) {
        return;
    }
    dark_ = dark;
    emit darkChanged();
}

void applyAppearance(Appearance& appearance, const KeyValueStore& userDefaults) {
    appearance.setDark(storedAppearance(userDefaults) != "light");
}

} // namespace quenvar
