/*
 * Parses JSON text into a tree after a separate structure check.
 */
#include "QuenvarCore/format/ScannedJSON.h"

#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/format/JSONStructure.h"

namespace quenvar {

nlohmann::json parseScannedJSON(std::string_view bytes) {
    // Outside the try, so anything it throws reaches the caller unconverted.
    validateJSONStructure(bytes);
    try {
        return nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception&) {
        // Replaces only the library's own exceptions; std::bad_alloc, for one, still passes
        // through.
        throw ClientFailure(ClientFailureCode::format);
    }
}

} // namespace quenvar
