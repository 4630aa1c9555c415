#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quenvar {

// The identity of the code a process runs: its CDHash (40 lower-case hexadecimal digits) when the code is valid.
class CodeIdentity {
public:
    virtual ~CodeIdentity() = default;

    // The CDHash of the code of process `pid`, pinned by `pidfd`; none when the code is not valid, the process is
    // gone, or anything cannot be read. Never throws.
    virtual std::optional<std::string> validCDHash(pid_t pid, int pidfd) noexcept = 0;
};

// Each byte as two lower-case hexadecimal digits, without separator.
std::string cdhashHexString(std::string_view bytes);

} // namespace quenvar
