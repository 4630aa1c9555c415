// Arbitrary bytes as a link the system opens in the application: the import-link scanner never crashes, refuses
// only with its three texts, and what it accepts is a permitted subscription URL.
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarVPN/subscription/SubscriptionLink.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quenvar;

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const std::string link = normalizeSubscriptionLink(input);
        const auto url = Url::parse(link);
        require(url.has_value());
        require(isPermittedSubscriptionURL(*url));
        require(url->scheme() == "https");
    } catch (const ClientError& error) {
        const std::string_view text = error.what();
        require(error.kind() == ClientError::Kind::message);
        require(text == "Некорректная ссылка подписки." ||
                text == "Поддерживается только ссылка quenvar://import?url=…" ||
                text.starts_with("Нужна HTTPS-ссылка подписки на домене "));
    }
    return 0;
}
