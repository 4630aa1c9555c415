// Arbitrary bytes as the procfs texts of a caller's process (a maps line, status, fdinfo, a descriptor link, an
// environment entry): no crash, and whatever is read keeps the kernel's form.
#include "QuenvarCore/platform/linux/ProcClientProcessCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using Check = quenvar::ProcClientProcessCheck;

// Traps instead of using assert, so the check also holds in builds with NDEBUG and the fuzzer sees
// a crash.
void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto mapping = Check::parseMapsLine(text)) {
        require(mapping->start < mapping->end);
        const std::string name = Check::mapFilesName(*mapping);
        require(std::count(name.begin(), name.end(), '-') == 1);
        require(name.find_first_not_of("0123456789abcdef-") == std::string::npos);
        const std::size_t dash = name.find('-');
        // No leading zeros, except that a start of zero is the single digit: "0-1000" has its dash
        // at 1 and passes, "00-1000" has it at 2 and traps.
        require(name.front() != '0' || dash == 1);
        // The end is greater than the start, so it is never zero and needs no such exception.
        require(name[dash + 1] != '0');
        require(std::stoull(name.substr(0, dash), nullptr, 16) == mapping->start);
        require(std::stoull(name.substr(dash + 1), nullptr, 16) == mapping->end);
    }
    // Both results are dropped: these two calls are only checked for not crashing.
    Check::tracerPid(text);
    Check::fdinfoFlags(text);
    if (Check::socketLinkInode(text)) {
        require(text.starts_with("socket:[") && text.ends_with("]"));
    }
    if (Check::isCodeLoadingVariable(text)) {
        // Without a '=' find gives npos, and the whole text counts as the name.
        const std::string_view name = text.substr(0, text.find('='));
        require(text.starts_with("LD_") ||
                std::find(Check::codeLoadingVariables.begin(), Check::codeLoadingVariables.end(), name) !=
                    Check::codeLoadingVariables.end());
    }
    return 0;
}
