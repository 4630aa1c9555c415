/*
 * Turns base64 text into bytes of bounded size that have passed a JSON structure check, or throws.
 * Every failed check leaves through one function that does not return, so each step may rely on
 * those before it. The text's length is tested before decoding, so an oversized payload costs no
 * decoding work.
 */
#include "helper/BoundedBase64.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <exception>

namespace quenvar {
namespace {

// The reason names the rule only, never a byte of the payload.
[[noreturn]] void refuse(const char* reason) {
    try {
        // Thrown only to be caught at once: throw_with_nested nests the exception being handled,
        // so there has to be one.
        throw Error(reason);
    } catch (...) {
        std::throw_with_nested(NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::format));
    }
}

} // namespace

std::string decodeBoundedBase64(const std::optional<std::string>& text, std::size_t limit) {
    if (!text) {
        refuse("no payload");
    }
    // Compared as limit / 3 rounded up, so no huge limit can overflow the product.
    const std::size_t groups = limit / 3 + (limit % 3 != 0 ? 1 : 0);
    // A limit of 10 gives 4 groups: 16 characters pass, 17 do not.
    if (text->size() / 4 > groups || (text->size() / 4 == groups && text->size() % 4 != 0)) {
        refuse("payload longer than its limit allows");
    }
    std::optional<std::string> bytes = decodeBase64(*text);
    if (!bytes) {
        refuse("payload is not standard base64");
    }
    if (bytes->empty() || bytes->size() > limit) {
        refuse("decoded payload empty or over its limit");
    }
    if (encodeBase64(*bytes) != *text) {
        refuse("payload is not in its canonical base64 form");
    }
    try {
        validateJSONStructure(*bytes);
    } catch (const ClientFailure&) {
        refuse("decoded payload fails the JSON structure check");
    }
    return std::move(*bytes);
}

} // namespace quenvar
