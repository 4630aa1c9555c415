#pragma once

#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <exception>
#include <functional>
#include <string>

namespace quenvar::test {

// What a call ended with, named so that a table row can say it: "passes", a runtime failure's case ("format",
// "unavailable", "cancelled", "busy"), or the passed-through "ClientFailure.<case>" and "StrictJSONError.<case>".
inline std::string outcomeOf(const std::function<void()>& call) {
    try {
        call();
        return "passes";
    } catch (const NativeDesktopRuntimeFailure& failure) {
        return std::string(rawValue(failure.code()));
    } catch (const ClientFailure& failure) {
        return "ClientFailure." + std::string(rawValue(failure.code()));
    } catch (const StrictJSONError& error) {
        return "StrictJSONError." + std::string(rawValue(error.code()));
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

} // namespace quenvar::test
