#pragma once

#include "QuenvarCore/format/PropertyList.h"

#include <string>

namespace quenvar {

// An XML property list (version 1.0) of dictionaries, arrays, strings, integers and Booleans: what the helper keeps
// of system settings. Throws PropertyListError for another type, or for text XML cannot carry (invalid UTF-8,
// control characters other than tab and line breaks).
std::string writeXmlPropertyList(const PropertyList& value);

} // namespace quenvar
