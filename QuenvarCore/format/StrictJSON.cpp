/*
 * Turns JSON text into a StrictValue tree while enforcing limits and a duplicate-key rule on top
 * of nlohmann's parser. readStrictJSON checks the text's size and first bytes, then lets
 * nlohmann's SAX parser drive a StrictBuilder. The builder keeps a stack of open containers: a
 * value is counted when it starts and attached to the innermost open container, or to the root,
 * once it is complete. The first refusal is recorded, stops the parse and is thrown by
 * readStrictJSON; the tree is taken out only after a successful parse.
 */
#include "QuenvarCore/format/StrictJSON.h"

#include "QuenvarCore/format/JSONStructure.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using Json = nlohmann::json;

// nlohmann writes the C locale's decimal point into a float's token; the text is kept with ".".
std::string numberText(const std::string& token) {
    std::string text = token;
    for (char& c : text) {
        // Any byte that cannot belong to the digits, signs or exponent is taken for the decimal
        // point, so "1,5" from a comma locale becomes "1.5".
        if (!(c >= '0' && c <= '9') && c != '-' && c != '+' && c != 'e' && c != 'E') {
            c = '.';
        }
    }
    return text;
}

// Builds the value from nlohmann's SAX events; every handler returns false after recording the first problem,
// which stops the parse there.
class StrictBuilder {
public:
    // Both arguments are kept by reference and must outlive the builder.
    StrictBuilder(const StrictJSONLimits& limits, const StrictKeyEquality& keys)
        : limits_(limits)
        , keys_(keys) {}

    bool null() { return admit() && attach(StrictValue(nullptr)); }
    bool boolean(bool value) { return admit() && attach(StrictValue(value)); }

    // Positive integers arrive unsigned; a signed integer is negative or the token "-0", the only one that
    // reads as signed zero.
    bool number_integer(Json::number_integer_t value) {
        if (value == 0) {
            return admit() && attach(StrictValue(StrictNumber("-0", -0.0)));
        }
        return admit() && attach(StrictValue(StrictNumber(std::to_string(value), static_cast<double>(value))));
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return admit() && attach(StrictValue(StrictNumber(std::to_string(value), static_cast<double>(value))));
    }
    // Integers beyond 64 bits arrive here as well: 18446744073709551616 keeps its digits as text,
    // while the value is only the nearest double.
    bool number_float(Json::number_float_t value, const Json::string_t& token) {
        return admit() && attach(StrictValue(StrictNumber(numberText(token), value)));
    }

    bool string(Json::string_t& value) {
        // The length is checked before the value is counted, so a string that breaks both limits
        // is reported as stringTooLong.
        if (value.size() > limits_.maxStringBytes) {
            return refuse(StrictJSONErrorCode::stringTooLong, stringTooLongText());
        }
        return admit() && attach(StrictValue(std::move(value)));
    }

    bool binary(Json::binary_t&) { return refuse(StrictJSONErrorCode::format, "binary value in JSON text"); }

    bool start_object(std::size_t) { return admit() && open(true); }
    bool start_array(std::size_t) { return admit() && open(false); }

    bool key(Json::string_t& key) {
        if (key.size() > limits_.maxStringBytes) {
            return refuse(StrictJSONErrorCode::stringTooLong, stringTooLongText());
        }
        // A key event comes only inside an open object, so the stack is not empty here. Names are
        // not counted by admit(); the value that follows is.
        Frame& frame = frames_.back();
        // The set holds comparison forms, while the object and the error keep the name as written.
        // Under folded keys, "Name" followed by "name" is refused, and the error names "name".
        if (!frame.keys.insert(keys_.comparisonForm(key)).second) {
            error_.emplace(StrictJSONErrorCode::duplicateKey, "duplicate JSON key", key);
            return false;
        }
        frame.pendingKey = std::move(key);
        return true;
    }

    bool end_object() {
        // The object is moved out before the pop destroys its frame. After the pop the parent is
        // on top again, with its pendingKey still holding this object's name, so attach() files it
        // in the right place. The container was already counted at its start and is not admitted
        // again.
        StrictObject object = std::move(frames_.back().object);
        frames_.pop_back();
        return attach(StrictValue(std::move(object)));
    }
    bool end_array() {
        StrictArray array = std::move(frames_.back().array);
        frames_.pop_back();
        return attach(StrictValue(std::move(array)));
    }

    // nlohmann's message quotes the offending input; only the position is kept.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        return refuse(StrictJSONErrorCode::format, "malformed JSON at byte " + std::to_string(position));
    }

    // Moves the root out, so it is called once, after the parse has succeeded.
    StrictValue take() { return std::move(root_); }
    const std::optional<StrictJSONError>& error() const noexcept { return error_; }

private:
    // One container still being read. Only one of `array` and `object` is filled, as isObject
    // says; `keys` and `pendingKey` serve objects alone.
    struct Frame {
        bool isObject = false;
        StrictArray array;
        StrictObject object;
        std::unordered_set<std::string> keys;
        std::string pendingKey;
        std::size_t entries = 0;
    };

    bool refuse(StrictJSONErrorCode code, std::string description) {
        error_.emplace(code, std::move(description));
        return false;
    }

    std::string stringTooLongText() const {
        return "JSON string longer than " + std::to_string(limits_.maxStringBytes) + " bytes";
    }

    // Counts a value where it starts, so a container is refused before its contents are read.
    bool admit() {
        // The count goes up before the comparison, so a document with exactly the limit passes.
        // For [1,[2]] the total is 4: two arrays and two numbers.
        if (++totalValues_ > limits_.maxTotalValues) {
            return refuse(StrictJSONErrorCode::tooManyEntries,
                          "JSON document with more than " + std::to_string(limits_.maxTotalValues) + " values");
        }
        // The entry is charged to the enclosing container, which is why start_object and
        // start_array call admit() before open() pushes the new frame. In [1,[2]] the outer array
        // has 2 entries and the inner one has 1.
        if (!frames_.empty() && ++frames_.back().entries > limits_.maxContainerEntries) {
            return refuse(StrictJSONErrorCode::tooManyEntries,
                          "JSON container with more than " + std::to_string(limits_.maxContainerEntries) + " entries");
        }
        return true;
    }

    bool open(bool isObject) {
        // The stack size is the number of containers already open: with a limit of 32, the 32nd
        // nested container is opened and the 33rd is refused.
        if (frames_.size() >= limits_.maxDepth) {
            return refuse(StrictJSONErrorCode::depth,
                          "JSON nesting deeper than " + std::to_string(limits_.maxDepth) + " levels");
        }
        frames_.emplace_back().isObject = isObject;
        return true;
    }

    // Places a finished value. With no container open it is the document itself; in an object it
    // takes the name left by the latest key event, which is moved away and set anew by the next
    // one.
    bool attach(StrictValue value) {
        if (frames_.empty()) {
            root_ = std::move(value);
        } else if (Frame& frame = frames_.back(); frame.isObject) {
            frame.object.append(std::move(frame.pendingKey), std::move(value));
        } else {
            frame.array.push_back(std::move(value));
        }
        return true;
    }

    const StrictJSONLimits& limits_;
    const StrictKeyEquality& keys_;
    std::vector<Frame> frames_;
    std::size_t totalValues_ = 0;
    StrictValue root_;
    std::optional<StrictJSONError> error_;
};

} // namespace

StrictKeyEquality StrictKeyEquality::exact() {
    return StrictKeyEquality(nullptr);
}

StrictKeyEquality StrictKeyEquality::folded() {
    return StrictKeyEquality(foldJSONKey);
}

StrictKeyEquality StrictKeyEquality::canonical(Form normalizeNFC) {
    return StrictKeyEquality(std::move(normalizeNFC));
}

// Without a form the name is its own comparison form, which gives the byte-for-byte rule of
// exact().
std::string StrictKeyEquality::comparisonForm(std::string_view key) const {
    return form_ ? form_(key) : std::string(key);
}

StrictValue readStrictJSON(std::string_view bytes, const StrictJSONOptions& options) {
    if (bytes.size() > options.limits.maxBytes) {
        throw StrictJSONError(StrictJSONErrorCode::size,
                              "JSON document larger than " + std::to_string(options.limits.maxBytes) + " bytes");
    }
    // nlohmann skips a leading byte-order mark and takes a NUL byte for the end of the input; neither is JSON text.
    // A NUL is refused only after the text before it parsed, so that the first problem met is the one reported.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        throw StrictJSONError(StrictJSONErrorCode::format, "JSON text starts with a byte-order mark");
    }
    StrictBuilder builder(options.limits, options.keys);
    // A false result normally comes with the builder's recorded error; the plain format error
    // below covers a parse that failed without one.
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &builder)) {
        if (const auto& error = builder.error()) {
            throw *error;
        }
        throw StrictJSONError(StrictJSONErrorCode::format, "malformed JSON");
    }
    // A NUL inside a string already fails the parse, so one found here is where nlohmann stopped
    // reading. For "{}" followed by a NUL, the position reported is 2.
    if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
        throw StrictJSONError(StrictJSONErrorCode::format, "malformed JSON at byte " + std::to_string(nul));
    }
    return builder.take();
}

} // namespace quenvar
