#include "QuenvarCore/format/JSONStructure.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/ClientFailure.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace quenvar {
namespace {

constexpr std::size_t maxDocumentBytes = 10'000'000;
constexpr std::size_t maxNesting = maximumJSONStructureDepth;

// 2^1024 - 2^970: the smallest magnitude that a correctly rounding strtod turns into infinity. nlohmann refuses
// numbers that overflow a double, so the scan refuses them too and both agree on what a document is.
constexpr std::string_view doubleOverflowDigits =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490"
    "1797758720709633028641669288791094655554785194040263065748867150582068190890200070838367"
    "6273854845817711531764475730270069855571366959622842914819860834936475292719074168444365"
    "510704342711559699508093042880177904174497792";
static_assert(doubleOverflowDigits.size() == 309);

[[noreturn]] void fail(ClientFailureCode code) {
    throw ClientFailure(code);
}

void appendUTF8(std::string& out, std::uint32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// Whether a number token of these parts rounds to an infinite double: value = 0.D × 10^E with D the digits from
// the first significant one; E above 309 always overflows, below never, at 309 D is compared with the threshold.
bool overflowsDouble(std::string_view integerDigits, std::string_view fractionDigits, std::int64_t exponent) {
    std::int64_t decimalExponent = 0;
    std::string_view head;
    std::string_view tail;
    if (const auto lead = integerDigits.find_first_not_of('0'); lead != std::string_view::npos) {
        head = integerDigits.substr(lead);
        tail = fractionDigits;
        decimalExponent = static_cast<std::int64_t>(head.size()) + exponent;
    } else if (const auto fractionLead = fractionDigits.find_first_not_of('0');
               fractionLead != std::string_view::npos) {
        head = fractionDigits.substr(fractionLead);
        decimalExponent = exponent - static_cast<std::int64_t>(fractionLead);
    } else {
        return false;
    }
    if (decimalExponent != static_cast<std::int64_t>(doubleOverflowDigits.size())) {
        return decimalExponent > static_cast<std::int64_t>(doubleOverflowDigits.size());
    }
    // Digit strings compare like decimal fractions; equal to the threshold rounds (half to even) to infinity.
    const std::size_t length = head.size() + tail.size();
    for (std::size_t index = 0; index < doubleOverflowDigits.size(); ++index) {
        if (index >= length) {
            return false;
        }
        const char digit = index < head.size() ? head[index] : tail[index - head.size()];
        if (digit != doubleOverflowDigits[index]) {
            return digit > doubleOverflowDigits[index];
        }
    }
    return true;
}

// One left-to-right pass with an explicit container stack. Problems are reported in the order the pass meets them:
// 33 opening brackets followed by garbage are `depth`, a syntax error or repeated key before the 33rd opening
// bracket is `format`.
class StructureScanner {
public:
    explicit StructureScanner(std::string_view bytes)
        : data_(bytes.data())
        , size_(bytes.size()) {}

    void run() {
        bool expectValue = true;
        for (;;) {
            skipWhiteSpace();
            if (expectValue) {
                expectValue = scanValue();
                continue;
            }
            if (depth_ == 0) {
                if (pos_ != size_) {
                    fail(ClientFailureCode::format);
                }
                return;
            }
            const char c = next();
            const bool inObject = isObject_[depth_ - 1];
            if (c == ',') {
                ++pos_;
                if (inObject) {
                    skipWhiteSpace();
                    scanKey();
                }
                expectValue = true;
            } else if (c == (inObject ? '}' : ']')) {
                ++pos_;
                --depth_;
            } else {
                fail(ClientFailureCode::format);
            }
        }
    }

private:
    // Reads the value at pos_, or opens a container and reads up to its first value; returns whether a value is
    // still expected.
    bool scanValue() {
        switch (next()) {
        case '{':
            open(true);
            skipWhiteSpace();
            if (next() == '}') {
                ++pos_;
                --depth_;
                return false;
            }
            scanKey();
            return true;
        case '[':
            open(false);
            skipWhiteSpace();
            if (next() == ']') {
                ++pos_;
                --depth_;
                return false;
            }
            return true;
        case '"':
            scanString(nullptr);
            return false;
        case 't':
            scanLiteral("true");
            return false;
        case 'f':
            scanLiteral("false");
            return false;
        case 'n':
            scanLiteral("null");
            return false;
        default:
            scanNumber();
            return false;
        }
    }

    // The byte at pos_; the end of the input is an error wherever a byte is still needed.
    char next() const {
        if (pos_ >= size_) {
            fail(ClientFailureCode::format);
        }
        return data_[pos_];
    }

    void skipWhiteSpace() noexcept {
        while (pos_ < size_ &&
               (data_[pos_] == ' ' || data_[pos_] == '\t' || data_[pos_] == '\n' || data_[pos_] == '\r')) {
            ++pos_;
        }
    }

    void open(bool object) {
        if (depth_ == maxNesting) {
            fail(ClientFailureCode::depth);
        }
        isObject_[depth_] = object;
        if (object) {
            // clear() costs the whole bucket array, so a set that grew large is replaced: the work stays linear.
            auto& keys = keys_[depth_];
            if (keys.size() > 8) {
                std::unordered_set<std::string>().swap(keys);
            } else if (!keys.empty()) {
                keys.clear();
            }
        }
        ++depth_;
        ++pos_;
    }

    // A member name, its colon and the white space after it; the name must be new in the innermost object.
    void scanKey() {
        if (next() != '"') {
            fail(ClientFailureCode::format);
        }
        key_.clear();
        scanString(&key_);
        if (!keys_[depth_ - 1].insert(foldJSONKey(key_)).second) {
            fail(ClientFailureCode::format);
        }
        skipWhiteSpace();
        if (next() != ':') {
            fail(ClientFailureCode::format);
        }
        ++pos_;
    }

    void scanLiteral(std::string_view literal) {
        if (size_ - pos_ < literal.size() || std::string_view(data_ + pos_, literal.size()) != literal) {
            fail(ClientFailureCode::format);
        }
        pos_ += literal.size();
    }

    void scanNumber() {
        if (data_[pos_] == '-') {
            ++pos_;
        }
        const std::size_t integerStart = pos_;
        if (next() == '0') {
            ++pos_;
        } else if (isAsciiDigit(data_[pos_])) {
            skipDigits();
        } else {
            fail(ClientFailureCode::format);
        }
        const std::string_view integerDigits(data_ + integerStart, pos_ - integerStart);
        std::string_view fractionDigits;
        if (pos_ < size_ && data_[pos_] == '.') {
            ++pos_;
            const std::size_t fractionStart = pos_;
            if (!isAsciiDigit(next())) {
                fail(ClientFailureCode::format);
            }
            skipDigits();
            fractionDigits = std::string_view(data_ + fractionStart, pos_ - fractionStart);
        }
        std::int64_t exponent = 0;
        if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
            ++pos_;
            bool negative = false;
            if (next() == '+' || data_[pos_] == '-') {
                negative = data_[pos_] == '-';
                ++pos_;
            }
            if (!isAsciiDigit(next())) {
                fail(ClientFailureCode::format);
            }
            for (; pos_ < size_ && isAsciiDigit(data_[pos_]); ++pos_) {
                // Saturates far beyond any exponent that could change the outcome.
                if (exponent < 1'000'000'000'000) {
                    exponent = exponent * 10 + (data_[pos_] - '0');
                }
            }
            if (negative) {
                exponent = -exponent;
            }
        }
        if (overflowsDouble(integerDigits, fractionDigits, exponent)) {
            fail(ClientFailureCode::format);
        }
    }

    void skipDigits() noexcept {
        while (pos_ < size_ && isAsciiDigit(data_[pos_])) {
            ++pos_;
        }
    }

    // pos_ is at the opening quotation mark; afterwards just past the closing one. Decodes into `decoded` when given.
    void scanString(std::string* decoded) {
        ++pos_;
        for (;;) {
            const auto c = static_cast<unsigned char>(next());
            if (c == '"') {
                ++pos_;
                return;
            }
            if (c == '\\') {
                scanEscape(decoded);
            } else if (c < 0x20) {
                fail(ClientFailureCode::format);
            } else if (c < 0x80) {
                if (decoded != nullptr) {
                    decoded->push_back(static_cast<char>(c));
                }
                ++pos_;
            } else {
                const std::size_t length = utf8SequenceLength();
                if (decoded != nullptr) {
                    decoded->append(data_ + pos_, length);
                }
                pos_ += length;
            }
        }
    }

    // The length of the well-formed UTF-8 sequence at pos_ (the table of RFC 3629: no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    std::size_t utf8SequenceLength() const {
        const auto byteAt = [this](std::size_t offset) -> unsigned {
            return pos_ + offset < size_ ? static_cast<unsigned char>(data_[pos_ + offset]) : 0;
        };
        const auto continuation = [&](std::size_t offset, unsigned low = 0x80, unsigned high = 0xBF) {
            const unsigned value = byteAt(offset);
            return value >= low && value <= high;
        };
        const unsigned lead = byteAt(0);
        std::size_t length = 0;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            fail(ClientFailureCode::format);
        }
        if (!continuation(1, low, high)) {
            fail(ClientFailureCode::format);
        }
        for (std::size_t offset = 2; offset < length; ++offset) {
            if (!continuation(offset)) {
                fail(ClientFailureCode::format);
            }
        }
        return length;
    }

    void scanEscape(std::string* decoded) {
        ++pos_;
        const char escaped = next();
        ++pos_;
        char plain = 0;
        switch (escaped) {
        case '"':
        case '\\':
        case '/':
            plain = escaped;
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            std::uint32_t scalar = scanHex4();
            if (scalar >= 0xDC00 && scalar <= 0xDFFF) {
                fail(ClientFailureCode::format);
            }
            if (scalar >= 0xD800 && scalar <= 0xDBFF) {
                // A high surrogate is only valid as the first half of an escaped pair.
                if (next() != '\\') {
                    fail(ClientFailureCode::format);
                }
                ++pos_;
                if (next() != 'u') {
                    fail(ClientFailureCode::format);
                }
                ++pos_;
                const std::uint32_t low = scanHex4();
                if (low < 0xDC00 || low > 0xDFFF) {
                    fail(ClientFailureCode::format);
                }
                scalar = 0x10000 + ((scalar - 0xD800) << 10) + (low - 0xDC00);
            }
            if (decoded != nullptr) {
                appendUTF8(*decoded, scalar);
            }
            return;
        }
        default:
            fail(ClientFailureCode::format);
        }
        if (decoded != nullptr) {
            decoded->push_back(plain);
        }
    }

    std::uint32_t scanHex4() {
        std::uint32_t value = 0;
        for (int digit = 0; digit < 4; ++digit) {
            const int nibble = asciiHexValue(next());
            if (nibble < 0) {
                fail(ClientFailureCode::format);
            }
            value = value * 16 + static_cast<std::uint32_t>(nibble);
            ++pos_;
        }
        return value;
    }

    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::array<bool, maxNesting> isObject_{};
    // The folded keys of the object open at each nesting level.
    std::array<std::unordered_set<std::string>, maxNesting> keys_;
    std::string key_;
};

} // namespace

void validateJSONStructure(std::string_view bytes) {
    if (bytes.size() > maxDocumentBytes) {
        fail(ClientFailureCode::size);
    }
    StructureScanner(bytes).run();
}

std::string foldJSONKey(std::string_view key) {
    std::string folded;
    folded.reserve(key.size());
    for (std::size_t index = 0; index < key.size(); ++index) {
        const char c = key[index];
        if (c >= 'A' && c <= 'Z') {
            folded.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (key.substr(index, 3) == "\xE2\x84\xAA") {
            folded.push_back('k');
            index += 2;
        } else if (key.substr(index, 2) == "\xC5\xBF") {
            folded.push_back('s');
            index += 1;
        } else {
            folded.push_back(c);
        }
    }
    return folded;
}

} // namespace quenvar
