#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// The value of a document that passes validateJSONStructure: the strict scan first, so that nlohmann never sees
// repeated keys, deep nesting or an oversized text, then nlohmann's parse of the same bytes. Throws ClientFailure as
// the scan does; should nlohmann still refuse a document the scan passed, that is format too.
nlohmann::json parseScannedJSON(std::string_view bytes);

} // namespace quenvar
