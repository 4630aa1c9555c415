// The helper runs the allow-list on documents from a local peer: no input may crash it, and a document it accepts
// must be accepted again once written back, compact or pretty-printed, so the application and the helper agree.
#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/config/HelperConfiguration.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

bool accepted(std::string_view bytes) {
    try {
        quenvar::validateHelperConfiguration(bytes);
        return true;
    } catch (const quenvar::SystemError& error) {
        if (error.domain() != quenvar::errorDomain::helperConfiguration || error.code() != 1) {
            std::abort();
        }
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!accepted(bytes)) {
        return 0;
    }
    const auto document = nlohmann::json::parse(bytes);
    if (!accepted(document.dump()) || !accepted(document.dump(2))) {
        std::abort();
    }
    return 0;
}
