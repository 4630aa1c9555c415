/*
 * Decides when a two-family name resolution has enough addresses and what it answers. accept takes
 * addresses and elapseGrace marks the end of the wait for the second one; either can set
 * finishing, after which no address is taken. publish answers once the caller has emptied pending,
 * which nothing here changes.
 */
#include "QuenvarCore/runtime/NativeCapturedResolutionPolicy.h"

#include <algorithm>

namespace quenvar {

std::optional<NativeCapturedAddressFamily> nativeCapturedAddressFamily(int rawValue) noexcept {
    for (const NativeCapturedAddressFamily family : nativeCapturedAddressFamilies) {
        if (static_cast<int>(family) == rawValue) {
            return family;
        }
    }
    return std::nullopt;
}

NativeCapturedResolutionPolicy::Outcome NativeCapturedResolutionPolicy::accept(Family family,
                                                                               std::string_view address) {
    if (finishing || cancelled || published || !pending.contains(family) || failedFamilies.contains(family) ||
        addresses.contains(family) || address.empty() || address.size() > maximumAddressBytes) {
        return Outcome::ignore;
    }
    addresses.emplace(family, std::string(address));
    // With v4 first, the answer is arm; v6 then makes two and gives done. Had the grace period
    // already ended, v4 alone would give done.
    if (addresses.size() == nativeCapturedAddressFamilies.size() || graceElapsed) {
        finishing = true;
        return Outcome::done;
    }
    if (graceArmed) {
        return Outcome::ignore;
    }
    graceArmed = true;
    return Outcome::arm;
}

bool NativeCapturedResolutionPolicy::elapseGrace() {
    if (finishing || cancelled || published) {
        return false;
    }
    graceElapsed = true;
    if (addresses.empty()) {
        return false;
    }
    finishing = true;
    return true;
}

void NativeCapturedResolutionPolicy::cancel() {
    if (published) {
        return;
    }
    finishing = true;
    // finishing blocks later addresses, while cancelled makes publish answer with an empty list.
    cancelled = true;
    addresses.clear();
}

std::optional<std::vector<std::string>> NativeCapturedResolutionPolicy::publish() {
    // No value means not yet or already answered, unlike an empty list, which is a final answer.
    if (!pending.empty() || published) {
        return std::nullopt;
    }
    published = true;
    std::vector<std::string> list;
    if (!finishing || cancelled) {
        return list;
    }
    for (const Family family : nativeCapturedAddressFamilies) {
        const auto found = addresses.find(family);
        if (found != addresses.end() && std::find(list.begin(), list.end(), found->second) == list.end()) {
            list.push_back(found->second);
        }
    }
    return list;
}

} // namespace quenvar
