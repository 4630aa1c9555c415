#pragma once

#include "QuenvarCore/format/PropertyList.h"

#include <string>

namespace quenvar {

// A binary property list ("bplist00"): the objects, each written once in the order the tree is walked (the top
// object first), the offset table and the 32-byte trailer, with offsets and references as narrow as the file allows.
// Strings are ASCII where they can be and UTF-16 otherwise. Throws PropertyListError for a text that is not valid
// UTF-8 and for a dictionary holding one key twice: the readers would refuse such a file.
std::string writeBinaryPropertyList(const PropertyList& value);

} // namespace quenvar
