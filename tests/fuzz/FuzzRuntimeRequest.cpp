// Reads the input as a request body, as the runtime's dispatcher does.
//
// A request that is read must carry a canonical upper-case owner, a sequence of at least 1 and a payload that passes
// its command's rules and limit; building the same request again must succeed and read back to the same values. A
// refusal must be one of the three errors the rules name: the runtime failure, the scan's ClientFailure or the
// reader's StrictJSONError.

#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using quenvar::NativeDesktopRuntimeIPC;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    NativeDesktopRuntimeIPC::Request request;
    try {
        request = NativeDesktopRuntimeIPC::parseRequest(body);
    } catch (const quenvar::NativeDesktopRuntimeFailure& failure) {
        if (failure.code() != quenvar::NativeDesktopRuntimeFailureCode::format) {
            fail("a request was refused with another case than format");
        }
        return 0;
    } catch (const quenvar::ClientFailure&) {
        return 0;
    } catch (const quenvar::StrictJSONError&) {
        return 0;
    }
    if (!quenvar::isCanonicalUUID(request.owner, quenvar::UUIDLetters::upperCase) || request.sequence == 0 ||
        request.payload.size() > quenvar::requestLimit(request.command)) {
        fail("a request broke the envelope's rules");
    }
    const std::string frame =
        NativeDesktopRuntimeIPC::request(request.owner, request.sequence, request.command, request.payload);
    if (NativeDesktopRuntimeIPC::parseRequest(std::string_view(frame).substr(4)) != request) {
        fail("a rebuilt request reads back differently");
    }
    return 0;
}
