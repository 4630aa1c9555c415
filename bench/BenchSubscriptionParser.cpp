// Parses a subscription of 24,000 VLESS links of varied shapes, the same body in base64, and the largest body the
// parser admits. For each it prints the parser's time (the median of five runs) beside a floor, one pass that only
// splits the lines and percent-decodes each link's parts, and the parser's own peak heap apart from the process's
// peak resident memory. On a shared machine the ratio to the floor is the figure that holds.
#include "QuenvarCore/subscription/SubscriptionParser.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

namespace {

// Heap in use and its high-water mark, counted by the replaced global allocation functions below.
// Counted only while `counting` is set, so that the timed runs pay nothing for it.
bool counting = false;
// Blocks are counted at the size malloc_usable_size reports, which may exceed the size asked for.
// A block allocated before counting starts must not be freed while it is on, or this unsigned
// count would drop by bytes it never gained.
std::size_t heapInUse = 0;
std::size_t heapPeak = 0;

// Alignments up to that of max_align_t are met by plain malloc, larger ones by posix_memalign.
// Memory from both goes back through free, so release needs no record of which was used.
void* allocate(std::size_t size, std::size_t alignment) {
    void* pointer = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        // malloc(0) may return null, which would read as a failure below, while operator new must
        // give a real pointer even for size zero.
        pointer = std::malloc(size == 0 ? 1 : size);
    } else if (posix_memalign(&pointer, alignment, size == 0 ? alignment : size) != 0) {
        pointer = nullptr;
    }
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    if (counting) {
        // The usable size can be asked for again when the block is freed, so no header holding the
        // requested size is needed.
        heapInUse += malloc_usable_size(pointer);
        heapPeak = std::max(heapPeak, heapInUse);
    }
    return pointer;
}

void release(void* pointer) noexcept {
    if (pointer != nullptr) {
        if (counting) {
            // The size has to be read before free, after which the pointer may no longer be
            // queried.
            heapInUse -= malloc_usable_size(pointer);
        }
        std::free(pointer);
    }
}

} // namespace

// The forms of new below all end in allocate and the forms of delete in release. Both sides must
// be replaced together, since release subtracts what allocate added.
void* operator new(std::size_t size) {
    return allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size) {
    return allocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // allocate reports failure by throwing, and an exception leaving a noexcept function ends the
    // process, so it is turned into the null that callers of this form test for.
    try {
        return allocate(size, alignof(std::max_align_t));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, alignof(std::max_align_t));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* pointer) noexcept {
    release(pointer);
}
void operator delete[](void* pointer) noexcept {
    release(pointer);
}
// The size passed by the compiler is ignored: release asks the allocator instead, so the sized and
// unsized forms count alike.
void operator delete(void* pointer, std::size_t) noexcept {
    release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    release(pointer);
}
void operator delete(void* pointer, std::align_val_t) noexcept {
    release(pointer);
}
void operator delete[](void* pointer, std::align_val_t) noexcept {
    release(pointer);
}
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept {
    release(pointer);
}
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept {
    release(pointer);
}

namespace {

constexpr std::size_t linkCount = 24'000;
// An odd number, so the median is one of the measured times.
constexpr int runs = 5;

// A fixed sequence, so every run and every machine parses the same body.
class Sequence {
public:
    // The step wraps modulo 2^64, as unsigned arithmetic defines. Only the upper 31 bits are
    // returned, because the low bits of such a generator repeat in short cycles. A result is
    // therefore below 2^31, and hex(next(), 8) starts with a digit from 0 to 7.
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    // The bound must not be zero, as it divides.
    std::uint32_t below(std::uint32_t bound) { return next() % bound; }

private:
    std::uint64_t state_ = 0x5eed;
};

// Writes the most significant digit first and pads with zeros: hex(0x2a, 4) gives "002a". Bits
// above the requested digits are dropped.
std::string hex(std::uint32_t value, int digits) {
    static constexpr char symbols[] = "0123456789abcdef";
    std::string text;
    for (int digit = digits - 1; digit >= 0; --digit) {
        text.push_back(symbols[(value >> (digit * 4)) & 0xF]);
    }
    return text;
}

std::string uuid(Sequence& sequence) {
    // The fixed 4 is the version digit of a random UUID. In the next group 0x8000 | 0..0x3fff
    // gives 8000 to bfff, so its first digit is 8, 9, a or b, as the variant bits require.
    return hex(sequence.next(), 8) + "-" + hex(sequence.below(0x10000), 4) + "-4" + hex(sequence.below(0x1000), 3) +
           "-" + hex(0x8000 | sequence.below(0x4000), 4) + "-" + hex(sequence.below(0x10000), 4) +
           hex(sequence.next(), 8);
}

// 43 characters of the URL-safe alphabet, the length 32 bytes take in base64 without padding. None
// of these characters needs percent-encoding in a query.
std::string publicKey(Sequence& sequence) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string key;
    for (int index = 0; index < 43; ++index) {
        key.push_back(alphabet[sequence.below(64)]);
    }
    return key;
}

// Hosts as subscriptions carry them: IPv4, bracketed IPv6 and domain names.
std::string hostAndPort(Sequence& sequence, std::size_t index) {
    static constexpr std::uint16_t ports[] = {443, 443, 8443, 2053, 2083, 2096};
    // Of the eight choices six index the table, where 443 stands twice, so a quarter of the links
    // use 443. The last two choices draw a port from 1024 to 65535, which takes a second number
    // from the sequence.
    const std::uint32_t portChoice = sequence.below(8);
    const std::string port =
        std::to_string(portChoice < 6 ? ports[portChoice] : 1024 + sequence.below(65535 - 1024 + 1));
    // The kind of host follows the index and not the sequence, so the three kinds come in equal
    // shares.
    switch (index % 3) {
    case 0:
        return "203.0." + std::to_string(sequence.below(256)) + "." + std::to_string(1 + sequence.below(254)) + ":" +
               port;
    case 1:
        return "[2001:db8:" + hex(sequence.below(0x10000), 4) + "::" + hex(1 + sequence.below(0xFFFF), 4) + "]:" + port;
    default:
        return "nl" + std::to_string(sequence.below(1000)) + ".edge-" + std::to_string(index % 17) +
               ".example.net:" + port;
    }
}

// A name with a flag, a Cyrillic or Latin city and a number, percent-encoded as share links carry it.
std::string name(Sequence& sequence, std::size_t index) {
    static constexpr std::string_view flags[] = {
        "%F0%9F%87%A9%F0%9F%87%AA", "%F0%9F%87%B3%F0%9F%87%B1", "%F0%9F%87%AB%F0%9F%87%AE",
        "%F0%9F%87%B8%F0%9F%87%AA", "%F0%9F%87%BA%F0%9F%87%B8", "%F0%9F%87%AF%F0%9F%87%B5",
    };
    static constexpr std::string_view cities[] = {
        "%D0%A4%D1%80%D0%B0%D0%BD%D0%BA%D1%84%D1%83%D1%80%D1%82", // Франкфурт
        "Amsterdam",
        "%D0%A5%D0%B5%D0%BB%D1%8C%D1%81%D0%B8%D0%BD%D0%BA%D0%B8", // Хельсинки
        "Stockholm%20%C2%B7%20%F0%9F%9A%80",                      // Stockholm · 🚀
        "New%20York",
        "%E6%9D%B1%E4%BA%AC", // 東京
    };
    // One draw picks the flag, and the index shifts the city against it: choice 2 at index 5 takes
    // city 7 % 6 = 1, Amsterdam. The number at the end is the index plus one, which makes each
    // name distinct.
    const std::uint32_t choice = sequence.below(6);
    return std::string(flags[choice]) + "%20" + std::string(cities[(choice + index) % 6]) + "%20" +
           std::to_string(index + 1);
}

// Some traits follow the index (the slash before the query, encryption=none, headerType) and the
// others are drawn, so shapes mix without a common period. The order of parts matters: the name
// comes last, because everything after # belongs to it.
std::string link(Sequence& sequence, std::size_t index) {
    static constexpr std::string_view fingerprints[] = {"chrome", "firefox", "safari", "edge", "random", "ios"};
    static constexpr std::string_view serverNames[] = {"www.microsoft.com", "www.apple.com", "www.samsung.com",
                                                       "dl.google.com", "www.cloudflare.com"};
    static constexpr std::string_view modes[] = {"auto", "packet-up", "stream-up", "stream-one"};
    std::string text = "vless://" + uuid(sequence) + "@" + hostAndPort(sequence, index) + (index % 5 == 0 ? "/" : "");
    // True for nine links in ten; the rest take the plain TLS branch.
    const bool reality = sequence.below(10) != 0;
    text += index % 4 == 0 ? "?encryption=none&type=" : "?type=";
    text += sequence.below(4) == 0 ? "splithttp" : "xhttp";
    if (reality) {
        text += "&security=reality&pbk=" + publicKey(sequence);
        if (sequence.below(4) != 0) {
            // Cuts 16 hex digits to an even length from 2 to 16, so the id is a whole number of
            // bytes.
            text += "&sid=" + (hex(sequence.next(), 8) + hex(sequence.next(), 8)).substr(0, 2 + 2 * sequence.below(8));
        }
        if (sequence.below(3) == 0) {
            text += "&spx=%2F" + std::string(sequence.below(2) == 0 ? "" : "search%3Fq%3D") +
                    std::to_string(sequence.below(1000));
        }
    } else {
        text += "&security=tls&alpn=h2%2Chttp%2F1.1";
    }
    text += "&sni=" + std::string(serverNames[sequence.below(5)]);
    text += "&fp=" + std::string(fingerprints[sequence.below(6)]);
    text += "&path=%2F" + hex(sequence.next(), 6);
    if (sequence.below(3) == 0) {
        text += "&host=cdn" + std::to_string(sequence.below(100)) + ".example.org";
    }
    text += "&mode=" + std::string(modes[sequence.below(4)]);
    // One link in ten carries a percent-encoded JSON object with a nested xmux object, the longest
    // value to decode and one that is itself structured text.
    if (sequence.below(10) == 0) {
        text += "&extra=%7B%22xPaddingBytes%22%3A%22100-" + std::to_string(1000 + sequence.below(9000)) +
                "%22%2C%22xmux%22%3A%7B%22maxConcurrency%22%3A%2216-32%22%2C%22cMaxReuseTimes%22%3A" +
                std::to_string(sequence.below(128)) + "%7D%7D";
    }
    text += std::string(index % 4 == 0 ? "&headerType=none" : "") + "#" + name(sequence, index);
    // About half of the lines end in CR LF, so a reader has to strip the carriage return from some
    // lines and not from others.
    text += sequence.below(2) == 0 ? "\r\n" : "\n";
    return text;
}

std::string base64(const std::string& text) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // The exact length with padding: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
    encoded.reserve((text.size() + 2) / 3 * 4);
    std::size_t index = 0;
    // Written as index + 2 < size because size - 2 would wrap around for a text shorter than two
    // bytes.
    for (; index + 2 < text.size(); index += 3) {
        const unsigned group = (static_cast<unsigned char>(text[index]) << 16) |
                               (static_cast<unsigned char>(text[index + 1]) << 8) |
                               static_cast<unsigned char>(text[index + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) {
            encoded.push_back(alphabet[(group >> shift) & 0x3F]);
        }
    }
    // One byte left over gives two symbols and two padding signs, two bytes give three symbols and
    // one. A lone "M" (0x4D) becomes "TQ==".
    if (index < text.size()) {
        unsigned group = static_cast<unsigned char>(text[index]) << 16;
        if (index + 1 < text.size()) {
            group |= static_cast<unsigned char>(text[index + 1]) << 8;
        }
        encoded.push_back(alphabet[(group >> 18) & 0x3F]);
        encoded.push_back(alphabet[(group >> 12) & 0x3F]);
        encoded.push_back(index + 1 < text.size() ? alphabet[(group >> 6) & 0x3F] : '=');
        encoded.push_back('=');
    }
    return encoded;
}

// Built at compile time and indexed by the unsigned byte; -1 marks whatever is not a hex digit.
constexpr std::array<signed char, 256> hexDigits = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    for (int digit = 0; digit < 10; ++digit) {
        table['0' + digit] = static_cast<signed char>(digit);
    }
    for (int digit = 0; digit < 6; ++digit) {
        table['a' + digit] = table['A' + digit] = static_cast<signed char>(10 + digit);
    }
    return table;
}();

// Percent-decodes one part into the buffer, which holds at least the part's size; the decoded length and first byte
// keep the work from being optimized away.
std::size_t decodePart(std::string_view part, char* buffer) {
    char* out = buffer;
    for (std::size_t index = 0; index < part.size(); ++index) {
        // An escape needs two characters after the percent sign; one cut short by the end of the
        // part is copied as it stands.
        if (part[index] == '%' && index + 2 < part.size()) {
            const int high = hexDigits[static_cast<unsigned char>(part[index + 1])];
            const int low = hexDigits[static_cast<unsigned char>(part[index + 2])];
            // The sign bit survives the OR, so a single test finds -1 in either digit. "%4a%zz"
            // decodes to "J%zz", and the value returned is 4 + 74 = 78.
            if ((high | low) >= 0) {
                *out++ = static_cast<char>(high * 16 + low);
                index += 2;
                continue;
            }
        }
        *out++ = part[index];
    }
    const auto length = static_cast<std::size_t>(out - buffer);
    return length == 0 ? 0 : length + static_cast<unsigned char>(buffer[0]);
}

// The least any reader of this body does: split the lines, then decode the id, every query name and value and the
// name of each link.
std::size_t floorPass(std::string_view text) {
    // One buffer serves every line and grows only for a longer one, so allocation hardly adds to
    // the floor's time.
    std::string buffer;
    std::size_t sum = 0;
    while (!text.empty()) {
        // Without a further line break find gives npos: substr then takes the whole rest as the
        // last line, and the text becomes empty, which ends the loop.
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.starts_with("vless://")) {
            continue;
        }
        line.remove_prefix(8);
        // Every part is a piece of this line and decoding never lengthens it, so a buffer of the
        // line's size holds any of them.
        if (buffer.size() < line.size()) {
            buffer.resize(line.size());
        }
        // The name is cut off first, so a ? or & inside it cannot be taken for the start of the
        // query or a separator.
        const std::size_t hash = line.find('#');
        if (hash != std::string_view::npos) {
            sum += decodePart(line.substr(hash + 1), buffer.data());
            line = line.substr(0, hash);
        }
        const std::size_t question = line.find('?');
        std::string_view query = question == std::string_view::npos ? std::string_view() : line.substr(question + 1);
        line = line.substr(0, question);
        // Only the id before the @ is decoded; the host and port are left untouched.
        sum += decodePart(line.substr(0, line.find('@')), buffer.data());
        while (!query.empty()) {
            const std::size_t ampersand = query.find('&');
            const std::string_view pair = query.substr(0, ampersand);
            query = ampersand == std::string_view::npos ? std::string_view() : query.substr(ampersand + 1);
            const std::size_t equals = pair.find('=');
            sum += decodePart(pair.substr(0, equals), buffer.data());
            if (equals != std::string_view::npos) {
                sum += decodePart(pair.substr(equals + 1), buffer.data());
            }
        }
    }
    return sum;
}

constexpr std::array<signed char, 256> base64Digits = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t index = 0; index < alphabet.size(); ++index) {
        table[static_cast<unsigned char>(alphabet[index])] = static_cast<signed char>(index);
    }
    return table;
}();

// The standard base64 alphabet decoded without checks: the floor of a base64 body adds only this.
std::string base64Floor(std::string_view text) {
    // Room for the worst case, a text without padding: 7 characters get 1 * 3 + 3 = 6 bytes and
    // need 5. The surplus is cut at the end.
    std::string decoded(text.size() / 4 * 3 + 3, '\0');
    char* out = decoded.data();
    unsigned accumulator = 0;
    int bits = 0;
    for (char character : text) {
        const int value = base64Digits[static_cast<unsigned char>(character)];
        // Padding and line breaks have no digit and are passed over.
        if (value < 0) {
            continue;
        }
        // Old bits fall off the top of the accumulator harmlessly, since only the lowest `bits` of
        // them are still wanted, and that count never passes 12.
        accumulator = (accumulator << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    decoded.resize(static_cast<std::size_t>(out - decoded.data()));
    return decoded;
}

// Linux gives ru_maxrss in KiB. It is the highest value since the process started and does not
// fall, so a later body's figure includes the earlier runs.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Takes a copy, because sorting reorders it. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Work>
double secondsOf(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor's sums are added here so that their computation has a visible use.
std::atomic<std::size_t> sink{0};

// The parser's own peak heap and what its result keeps, in one run of its own: every block it allocates is freed
// within the run, so the counts start and end at zero.
struct HeapUse {
    std::size_t peak = 0;
    std::size_t result = 0;
};

HeapUse heapUseOf(const std::string& body) {
    counting = true;
    heapInUse = 0;
    heapPeak = 0;
    HeapUse use;
    {
        // The inner block destroys the result while counting is still on. Its size is read before
        // that, when the parser has returned, and the peak is read after it.
        const std::vector<quenvar::Location> locations = quenvar::SubscriptionParser::locations(body);
        use.result = heapInUse;
    }
    use.peak = heapPeak;
    counting = false;
    return use;
}

// Each round times the floor and then the parser, so a slow spell of the machine tends to touch
// both. For an encoded body the floor also includes the base64 decoding.
void run(const char* label, const std::string& body, bool encoded) {
    std::vector<double> parser;
    std::vector<double> floor;
    std::size_t count = 0;
    for (int round = 0; round < runs; ++round) {
        floor.push_back(secondsOf([&] { sink += encoded ? floorPass(base64Floor(body)) : floorPass(body); }));
        // Declared outside the timed work, so destroying the result is not part of the parser's
        // time.
        std::vector<quenvar::Location> locations;
        parser.push_back(secondsOf([&] { locations = quenvar::SubscriptionParser::locations(body); }));
        count = locations.size();
    }
    // The heap is measured in a separate parse after the timed rounds, as counting would slow
    // them.
    const HeapUse heap = heapUseOf(body);
    const double parserSeconds = median(parser);
    const double floorSeconds = median(floor);
    std::printf("%-26s %9zu bytes %6zu links  parser %7.1f ms  floor %6.1f ms  ratio %5.1f  %8.0f links/s\n", label,
                body.size(), count, parserSeconds * 1000, floorSeconds * 1000, parserSeconds / floorSeconds,
                static_cast<double>(count) / parserSeconds);
    std::printf("%-26s parser's peak heap %6.1f MB (%.2f x body), result %6.1f MB, process peak RSS %ld KiB\n", "",
                static_cast<double>(heap.peak) / 1e6, static_cast<double>(heap.peak) / static_cast<double>(body.size()),
                static_cast<double>(heap.result) / 1e6, peakResidentKiB());
}

} // namespace

int main() {
    Sequence sequence;
    std::string body;
    for (std::size_t index = 0; index < linkCount; ++index) {
        body += link(sequence, index);
    }
    run("24,000 links, plain", body, false);
    run("24,000 links, base64", base64(body), true);

    std::string largest = body;
    // The index goes on from where the first body ended, and so does the sequence, so the added
    // links are new ones. The loop stops at the first link that would pass the maximum, which
    // leaves no link cut in half.
    for (std::size_t index = linkCount;; ++index) {
        const std::string next = link(sequence, index);
        if (largest.size() + next.size() > quenvar::SubscriptionParser::maximumBodyBytes) {
            break;
        }
        largest += next;
    }
    // Line breaks fill the body to exactly the maximum without adding a link. The subtraction
    // relies on the first body being no larger than that maximum, since it is unsigned.
    largest.append(quenvar::SubscriptionParser::maximumBodyBytes - largest.size(), '\n');
    run("largest admissible, plain", largest, false);
    return 0;
}
