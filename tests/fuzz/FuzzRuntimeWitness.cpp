// Reads the input as the runtime's tunnel witness and as its listener witness.
//
// A tunnel witness that is read must be valid and must read back from its own encoded reply; a listener witness
// must be read only from 1 to 128 bytes. Refusals are format or the scan's or the reader's error.

#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopTunnelWitness.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

namespace {

using quenvar::NativeDesktopListenerWitness;
using quenvar::NativeDesktopTunnelWitness;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// True when read, false when refused in one of the named ways.
bool reads(const std::function<void()>& read) {
    try {
        read();
        return true;
    } catch (const quenvar::NativeDesktopRuntimeFailure& failure) {
        if (failure.code() != quenvar::NativeDesktopRuntimeFailureCode::format) {
            fail("a witness was refused with another case than format");
        }
    } catch (const quenvar::ClientFailure&) {
    } catch (const quenvar::StrictJSONError&) {
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    std::optional<NativeDesktopTunnelWitness> witness;
    if (reads([&] { witness = NativeDesktopTunnelWitness::parse(reply); })) {
        if (size > 512 || !NativeDesktopTunnelWitness::isValid(witness->interfaceName, witness->interfaceIndex) ||
            NativeDesktopTunnelWitness::parse(
                NativeDesktopTunnelWitness::encoded(witness->interfaceName, witness->interfaceIndex)) != *witness) {
            fail("a tunnel witness was read that is not valid or does not read back");
        }
    }
    if (reads([&] { NativeDesktopListenerWitness::parse(reply); }) && (size == 0 || size > 128)) {
        fail("a listener witness was read outside 1..128 bytes");
    }
    return 0;
}
