/*
 * Keeps the device credentials in one JSON file and falls back to a keychain reader when there is
 * no file. A load tries the kept copy, then the file, then the keychain, and whatever the keychain
 * step yields is written to the file before it is returned. Data that exists but cannot be read
 * ends in an exception, so a new identifier is made just when the file and both keychain sources
 * of one are absent. The kept copy changes after a read or write has succeeded.
 */
#include "QuenvarVPN/subscription/KeychainStore.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/format/StrictJSON.h"
#include "QuenvarCore/format/StrictValue.h"

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

constexpr std::string_view unreadableRecord =
    "Не удалось прочитать сохранённые данные. Идентификатор устройства не изменён.";

// The members that matter; others are ignored. None for anything that does not decode or has no identifier.
std::optional<KeychainStore::Credentials> decode(std::string_view bytes) {
    // A failure of type Error becomes none, so the caller picks the message: the damaged file and
    // the unreadable keychain record have different ones.
    try {
        StrictJSONOptions options;
        options.limits.maxBytes = KeychainStore::maximumBytes;
        const StrictValue value = readStrictJSON(bytes, options);
        const StrictObject& object = value.asObject();
        KeychainStore::Credentials credentials;
        credentials.subscriptionURL = object.string("subscriptionURL");
        credentials.installationID = object.string("installationID");
        // An absent member and a null one both mean no snapshot, but a malformed identifier
        // rejects the whole record, link and installation identifier included.
        if (const StrictValue* snapshot = object.find("snapshotID"); snapshot && !snapshot->isNull()) {
            const std::string& text = snapshot->asString();
            if (!isCanonicalUUID(text, UUIDLetters::eitherCase)) {
                return std::nullopt;
            }
            // Either case is accepted on input and one spelling kept, since Credentials compares
            // this text byte by byte: "ab" and "AB" would otherwise differ.
            std::string upper = text;
            for (char& c : upper) {
                c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            }
            credentials.snapshotID = std::move(upper);
        }
        if (credentials.installationID.empty()) {
            return std::nullopt;
        }
        return credentials;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The UUID's 36 characters lose their four hyphens, which leaves 32 lower-case ones.
std::string newInstallationID(RandomSource& random) {
    std::string id = asciiLowercased(randomUUIDText(random));
    std::erase(id, '-');
    return id;
}

} // namespace

KeychainReader noKeychain() {
    return [](std::string_view, std::string_view) {
        return KeychainItemRead{};
    };
}

// The random source is not owned and must outlive the store.
KeychainStore::KeychainStore(std::filesystem::path directory, KeychainReader keychain, RandomSource* random)
    : directory_(std::move(directory))
    , keychain_(std::move(keychain))
    , random_(random) {}

CredentialFile KeychainStore::file() const {
    return CredentialFile(directory_ / fileName, maximumBytes);
}

KeychainStore::Credentials KeychainStore::loadCredentials() {
    if (cached_) {
        return *cached_;
    }
    Credentials credentials = readCredentials(file());
    // Reached when readCredentials has not thrown, so a failed load is tried again by the next
    // call.
    cached_ = credentials;
    return credentials;
}

KeychainStore::Credentials KeychainStore::readCredentials(const CredentialFile& file) {
    if (const auto content = file.read()) {
        if (auto credentials = decode(*content)) {
            return *credentials;
        }
        // A damaged file is never replaced by a migration or a new identifier: the old identifier may be in it.
        throw ClientError::message(localized("ui.theLocalSubscriptionFileIsDamagedYourDeviceIdentity"));
    }
    Credentials credentials;
    // This record has the same JSON members as the file and wins over the two separate items. If
    // it exists but does not decode, those items are not consulted.
    if (const auto record = readKeychainItem("credentials-v2")) {
        const auto decoded = unicode::isValidUtf8(*record) ? decode(*record) : std::nullopt;
        if (!decoded) {
            throw ClientError::message(std::string(unreadableRecord));
        }
        credentials = *decoded;
    } else {
        // A missing link is tolerated as empty text. A failing query throws inside
        // readKeychainItem, so "no identifier" here means the item was reported as not found.
        credentials.subscriptionURL = readKeychainItem("subscription-url").value_or("");
        const auto identifier = readKeychainItem("installation-id");
        credentials.installationID = identifier ? *identifier : newInstallationID(*random_);
    }
    // Written before returning: if the write throws, a newly made identifier is neither returned
    // nor kept.
    file.write(encode(credentials));
    return credentials;
}

void KeychainStore::saveCredentials(const Credentials& credentials) {
    file().write(encode(credentials));
    cached_ = credentials;
}

std::optional<std::string> KeychainStore::readKeychainItem(std::string_view account) const {
    const KeychainItemRead read = keychain_(service, account);
    if (read.status == KeychainItemRead::itemNotFound) {
        return std::nullopt;
    }
    // A found item with no bytes, empty bytes or invalid UTF-8 is refused like a failed query, and
    // the message then shows status 0.
    if (read.status == KeychainItemRead::found && read.data && !read.data->empty() &&
        unicode::isValidUtf8(*read.data)) {
        return read.data;
    }
    throw ClientError::message("Keychain недоступен (" + std::to_string(read.status) +
                               "). Разблокируйте связку ключей и перезапустите приложение. Идентификатор устройства "
                               "не изменён.");
}

// Without a snapshot the member is left out, which decode reads back as none. Text that is not
// valid UTF-8 makes dump throw.
std::string KeychainStore::encode(const Credentials& credentials) {
    nlohmann::json object = {{"subscriptionURL", credentials.subscriptionURL},
                             {"installationID", credentials.installationID}};
    if (credentials.snapshotID) {
        object["snapshotID"] = *credentials.snapshotID;
    }
    return object.dump();
}

} // namespace quenvar
