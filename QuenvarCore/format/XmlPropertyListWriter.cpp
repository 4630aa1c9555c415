/*
 * Writes a PropertyList as XML text. writeXmlPropertyList puts the header and the plist element
 * around a recursive walk by writeValue, which appends to one shared string, and writeText checks
 * and escapes each key and string. A value that cannot be written throws midway; the partial text
 * is then dropped with the local string, so a caller gets a whole document or an exception.
 */
#include "QuenvarCore/format/XmlPropertyListWriter.h"

#include "QuenvarCore/base/Unicode.h"

namespace quenvar {
namespace {

// The whole text is validated before any of it is appended, so the loop can copy multi-byte
// characters byte by byte.
void writeText(std::string& out, std::string_view text) {
    if (!unicode::isValidUtf8(text)) {
        throw PropertyListError("A property-list text is not valid UTF-8.");
    }
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            throw PropertyListError("A property-list text holds a control character.");
        }
        // Each input character is escaped once, and the output is not scanned again: the text
        // "&lt;" becomes "&amp;lt;" and reads back unchanged.
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\r':
            out += "&#13;"; // a literal one would come back as a line feed
            break;
        default:
            out += c;
        }
    }
}

// `depth` is the number of tabs before the element. A dictionary at depth 1 puts its keys and
// their values at depth 2 and its closing tag back at depth 1. Every branch ends its element with
// a line feed, which the next indent relies on.
void writeValue(std::string& out, const PropertyList& value, int depth) {
    const std::string indent(static_cast<std::size_t>(depth), '\t');
    out += indent;
    if (const PropertyList::Dictionary* dictionary = value.asDictionary()) {
        if (dictionary->empty()) {
            out += "<dict/>\n";
            return;
        }
        out += "<dict>\n";
        for (const PropertyList::Entry& entry : *dictionary) {
            out += indent + "\t<key>";
            writeText(out, entry.key);
            out += "</key>\n";
            writeValue(out, entry.value, depth + 1);
        }
        out += indent + "</dict>\n";
    } else if (const PropertyList::Array* array = value.asArray()) {
        if (array->empty()) {
            out += "<array/>\n";
            return;
        }
        out += "<array>\n";
        for (const PropertyList& item : *array) {
            writeValue(out, item, depth + 1);
        }
        out += indent + "</array>\n";
    } else if (const std::string* text = value.asString()) {
        out += "<string>";
        writeText(out, *text);
        out += "</string>\n";
    } else if (const std::int64_t* number = value.asInteger()) {
        out += "<integer>" + std::to_string(*number) + "</integer>\n";
    } else if (const bool* flag = value.asBoolean()) {
        out += *flag ? "<true/>\n" : "<false/>\n";
    } else {
        // Reached when none of the accessors above recognises the value's type.
        throw PropertyListError("This property-list value is not written as XML here.");
    }
}

} // namespace

std::string writeXmlPropertyList(const PropertyList& value) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n";
    // The root value starts at depth 0, level with the plist tag around it.
    writeValue(out, value, 0);
    out += "</plist>\n";
    return out;
}

} // namespace quenvar
