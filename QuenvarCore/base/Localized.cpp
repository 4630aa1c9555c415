/*
 * Keeps one process-wide lookup function behind a mutex and answers with the key itself while none
 * is set.
 */
#include "QuenvarCore/base/Localized.h"

#include <memory>
#include <mutex>

namespace quenvar {
namespace {

std::mutex& lookupMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const LocalizedLookup>& currentLookup() {
    static std::shared_ptr<const LocalizedLookup> lookup;
    return lookup;
}

} // namespace

std::string localized(std::string_view key) {
    // The copied pointer keeps a replaced lookup alive until this call ends. Running it outside
    // the lock lets it call localized itself without a deadlock.
    std::shared_ptr<const LocalizedLookup> lookup;
    {
        std::lock_guard lock(lookupMutex());
        lookup = currentLookup();
    }
    if (!lookup) {
        return std::string(key);
    }
    return (*lookup)(key);
}

void setLocalizedLookup(LocalizedLookup lookup) {
    auto next = lookup ? std::make_shared<const LocalizedLookup>(std::move(lookup)) : nullptr;
    std::lock_guard lock(lookupMutex());
    currentLookup() = std::move(next);
}

} // namespace quenvar
