// Parses a subscription of 24,000 VLESS links (about 7 MB), the same body in base64, and the largest body the
// parser admits, and prints links per second and the peak resident memory.
#include "QuenvarCore/subscription/SubscriptionParser.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/resource.h>

namespace {

constexpr std::size_t linkCount = 24'000;
constexpr std::size_t targetBytes = 7'000'000;

// A REALITY over xhttp link of the service's shape; the name is padded so that the body reaches the target size.
std::string link(std::size_t index, std::size_t nameBytes) {
    std::string name = "%F0%9F%87%A9%F0%9F%87%AA%20Berlin%20" + std::to_string(index);
    if (name.size() < nameBytes) {
        name.append(nameBytes - name.size(), 'x');
    }
    return "vless://5b0c8f7e-3f7a-4b9e-9c1d-2a6e4f8b1c3d@203.0." + std::to_string(index / 250 % 250) + "." +
           std::to_string(index % 250 + 1) +
           ":443?encryption=none&type=xhttp&security=reality&sni=www.microsoft.com"
           "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2&fp=chrome&spx=%2F"
           "&path=%2Fapi%2Fv2%2Fstream&mode=auto#" +
           name + "\n";
}

std::string base64(const std::string& text) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    encoded.reserve((text.size() + 2) / 3 * 4);
    std::size_t index = 0;
    for (; index + 2 < text.size(); index += 3) {
        const unsigned group = (static_cast<unsigned char>(text[index]) << 16) |
                               (static_cast<unsigned char>(text[index + 1]) << 8) |
                               static_cast<unsigned char>(text[index + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) {
            encoded.push_back(alphabet[(group >> shift) & 0x3F]);
        }
    }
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

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void run(const char* label, const std::string& body) {
    const auto start = std::chrono::steady_clock::now();
    const auto locations = quenvar::SubscriptionParser::locations(body);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%-28s %9zu bytes %7zu links %8.3f s %12.0f links/s   peak RSS %ld KiB\n", label, body.size(),
                locations.size(), elapsed.count(), static_cast<double>(locations.size()) / elapsed.count(),
                peakResidentKiB());
}

} // namespace

int main() {
    // Everything but the padded name, measured with a name longer than any unpadded one.
    const std::size_t fixedBytes = link(0, 1000).size() - 1000;
    const std::size_t nameBytes = targetBytes / linkCount - fixedBytes;
    std::string body;
    for (std::size_t index = 0; index < linkCount; ++index) {
        body += link(index, nameBytes);
    }
    run("24,000 links, plain", body);
    run("24,000 links, base64", base64(body));

    std::string largest;
    for (std::size_t index = 0;; ++index) {
        const std::string next = link(index, nameBytes);
        if (largest.size() + next.size() > quenvar::SubscriptionParser::maximumBodyBytes) {
            break;
        }
        largest += next;
    }
    largest.append(quenvar::SubscriptionParser::maximumBodyBytes - largest.size(), '\n');
    run("largest admissible, plain", largest);
    return 0;
}
