// Arbitrary bytes through the diagnostic-text redaction: no crash, a second redaction changes nothing, and no long
// hex run (an installation identifier, a token, a UUID's last group) survives.
#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/diagnostics/Redaction.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

bool hasLongHexRun(const std::string& text) {
    std::size_t run = 0;
    for (char c : text) {
        run = quenvar::isAsciiHexDigit(c) ? run + 1 : 0;
        if (run >= 32) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string once = quenvar::redactDiagnosticText(text);
    require(quenvar::redactDiagnosticText(once) == once);
    require(!hasLongHexRun(once));
    return 0;
}
