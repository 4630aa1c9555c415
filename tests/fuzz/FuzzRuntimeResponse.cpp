// Reads the input as the response to a request, as the runtime child does: the first byte picks the command, the
// rest is the body, answering owner 00000000-0000-0000-0000-000000000001 and sequence 1.
//
// A payload that is returned must fit the command's response limit, and framing it again as a response must read
// back to the same payload. A refusal must be format or unavailable (a non-zero status without payload), or the
// scan's or the reader's error.

#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using quenvar::NativeDesktopRuntimeIPC;
using Code = quenvar::NativeDesktopRuntimeFailureCode;

constexpr std::string_view owner = "00000000-0000-0000-0000-000000000001";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto command =
        quenvar::allNativeDesktopRuntimeCommands[data[0] % quenvar::allNativeDesktopRuntimeCommands.size()];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string payload;
    try {
        payload = NativeDesktopRuntimeIPC::parseResponse(body, owner, 1, command);
    } catch (const quenvar::NativeDesktopRuntimeFailure& failure) {
        if (failure.code() != Code::format && failure.code() != Code::unavailable) {
            fail("a response was refused with another case than format or unavailable");
        }
        return 0;
    } catch (const quenvar::ClientFailure&) {
        return 0;
    } catch (const quenvar::StrictJSONError&) {
        return 0;
    }
    if (payload.size() > quenvar::responseLimit(command)) {
        fail("a payload over the response limit was read");
    }
    const std::string frame = NativeDesktopRuntimeIPC::response(owner, 1, command, 0, payload);
    if (NativeDesktopRuntimeIPC::parseResponse(std::string_view(frame).substr(4), owner, 1, command) != payload) {
        fail("a rebuilt response reads back differently");
    }
    return 0;
}
