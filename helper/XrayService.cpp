#include "helper/XrayService.h"

namespace quenvar {

std::uint64_t XrayService::cancellationGeneration() {
    return withState([](const XrayServiceState& state) { return state.cancellationGeneration; });
}

std::uint64_t XrayService::raiseCancellationGeneration() {
    return withState([](XrayServiceState& state) { return ++state.cancellationGeneration; });
}

bool XrayService::isCurrentGeneration(std::uint64_t generation) {
    return cancellationGeneration() == generation;
}

} // namespace quenvar
