#include "QuenvarCore/base/HTTPDate.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarVPN/routing/NativeJSON.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/routing/NativeServerReply.h"
#include "QuenvarVPN/routing/NativeVersionHeaders.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The routing API's readers of outside text: the strict object reader with its timestamps, the Date header and the
// version scanner. Each either reads or fails with its named error; a date that parses formats back to itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const quenvar::StrictObject object = quenvar::nativeJSONObject(bytes, 65536);
        for (const quenvar::StrictMember& member : object.members()) {
            try {
                (void)quenvar::nativeUnixSeconds(&member.value);
            } catch (const quenvar::NativeRoutingError&) {
            }
        }
    } catch (const quenvar::NativeRoutingError&) {
    } catch (const quenvar::StrictJSONError&) {
    }
    if (const auto seconds = quenvar::parseIMFFixdate(bytes)) {
        if (quenvar::formatIMFFixdate(*seconds) != std::string(bytes)) {
            std::abort();
        }
    }
    try {
        (void)quenvar::nativeServerSeconds(bytes, std::nullopt);
    } catch (const quenvar::NativeRoutingError&) {
    }
    const std::size_t split = size / 2;
    (void)quenvar::nativeVersionHeaders(bytes.substr(0, split), bytes.substr(split), "macos");
    return 0;
}
