#pragma once

#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/HTTPSTransport.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The client-version headers of every routing-API request: X-Quenvar-Platform, X-App-Version and X-App-Build, all
// three or none. None unless the platform is "macos" or "ios", the version is a semantic version of at most 96 bytes
// (digits.digits.digits, then optionally "-" and optionally "+" each followed by letters, digits, "." and "-") and
// the build a decimal number from 1 to 2147483647 without leading zeros.
std::map<std::string, std::string> nativeVersionHeaders(std::optional<std::string_view> version,
                                                        std::optional<std::string_view> build,
                                                        std::string_view platform);

// The request with the bundle's version headers (platform "macos") set, replacing fields of the same names; the
// request unchanged when the bundle's versions do not qualify.
HTTPSRequest applyNativeVersionHeaders(HTTPSRequest request, const BundleInfo& bundle);

} // namespace quenvar
