// Arbitrary bytes as a physical identity document: no crash, no error but the documented ones, and whatever is
// accepted satisfies the identity's rules and round-trips through its own form.
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quenvar::NativeDesktopPhysicalIdentity;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const NativeDesktopPhysicalIdentity identity = NativeDesktopPhysicalIdentity::decode(bytes);
        require(size >= 1 && size <= NativeDesktopPhysicalIdentity::maximumDocumentBytes);
        require(quenvar::isPhysicalInterfaceName(identity.interfaceName()));
        require(identity.interfaceIndex() >= 1 && identity.interfaceIndex() <= 2'147'483'647u);
        const std::string encoded = identity.encoded();
        require(encoded.size() <= NativeDesktopPhysicalIdentity::maximumDocumentBytes);
        require(NativeDesktopPhysicalIdentity::decode(encoded) == identity);
    } catch (const quenvar::NativeDesktopRuntimeFailure& failure) {
        require(failure.code() == quenvar::NativeDesktopRuntimeFailureCode::format);
    } catch (const quenvar::ClientFailure&) {
    } catch (const quenvar::StrictJSONError&) {
    }
    return 0;
}
