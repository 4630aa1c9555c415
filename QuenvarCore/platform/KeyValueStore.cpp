/*
 * Validates settings on their way into any store and implements the store that lives in memory. A
 * write enters through setValue, which checks the key and the value and only then hands both to
 * the virtual store, so an implementation receives well-formed UTF-8 and finite doubles. The
 * in-memory methods share one map and hold its mutex for their whole body, while validation runs
 * before that lock is taken.
 */
#include "QuenvarCore/platform/KeyValueStore.h"

#include <cmath>
#include <stdexcept>

namespace quenvar {

bool isValidUTF8(std::string_view text) noexcept {
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++index;
            // Leads 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin
            // overlong ASCII, so both groups fall through to the refusal.
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // Text cut off inside a sequence ends here, which keeps the loop below within the view.
        if (text.size() - index < length) {
            return false;
        }
        for (std::size_t offset = 1; offset < length; ++offset) {
            const auto next = static_cast<unsigned char>(text[index + offset]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Two-byte forms need no check, as the lowest lead 0xC2 already yields 0x80. E0 80 80
        // decodes to 0 and is refused as overlong, ED A0 80 to 0xD800, a surrogate.
        if ((length == 3 && codePoint < 0x800) || (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        index += length;
    }
    return true;
}

void KeyValueStore::setValue(std::string_view key, SettingValue value) {
    if (!isValidUTF8(key)) {
        throw std::invalid_argument("setting key is not UTF-8");
    }
    bool valid = std::visit(
        [](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::string>) {
                return isValidUTF8(held);
            } else if constexpr (std::is_same_v<Held, double>) {
                return std::isfinite(held);
            } else if constexpr (std::is_same_v<Held, SettingStringList>) {
                for (const std::string& element : held) {
                    if (!isValidUTF8(element)) {
                        return false;
                    }
                }
                return true;
            } else {
                return true;
            }
        },
        value);
    if (!valid) {
        throw std::invalid_argument("setting value is not UTF-8 text or not a finite number");
    }
    store(std::string(key), std::move(value));
}

std::optional<SettingValue> InMemoryKeyValueStore::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    // The copy is made before the lock is released, so later writes cannot change what the caller
    // holds.
    return found->second;
}

void InMemoryKeyValueStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto found = values_.find(key); found != values_.end()) {
        values_.erase(found);
    }
}

void InMemoryKeyValueStore::store(std::string key, SettingValue value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::move(key), std::move(value));
}

} // namespace quenvar
