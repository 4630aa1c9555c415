#pragma once

#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/platform/CredentialFile.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// One keychain query for a generic-password item: the status (0 found, -25300 no such item, anything else a failure)
// and the item's bytes.
struct KeychainItemRead {
    static constexpr int found = 0;
    static constexpr int itemNotFound = -25300;

    int status = itemNotFound;
    std::optional<std::string> data;
};
using KeychainReader = std::function<KeychainItemRead(std::string_view service, std::string_view account)>;

// Linux has no login keychain of the kind the credentials once lived in: every item is missing.
KeychainReader noKeychain();

// The device credentials in "credentials.json" of the application's directory: the subscription link, the
// installation identifier that must never change, and the current snapshot. Without the file, the first load takes
// the values once from the keychain items (read only) and writes the file; a fresh installation gets a new
// identifier. The last credentials read or saved are kept, so a load after a save reads no file.
class KeychainStore {
public:
    static constexpr std::string_view service = "org.quenvar.vpn.macos";
    static constexpr std::string_view fileName = "credentials.json";
    static constexpr std::size_t maximumBytes = 65'536;

    struct Credentials {
        std::string subscriptionURL;
        std::string installationID;
        std::optional<std::string> snapshotID; // upper-case UUID text

        friend bool operator==(const Credentials&, const Credentials&) = default;
    };

    explicit KeychainStore(std::filesystem::path directory, KeychainReader keychain = noKeychain(),
                           RandomSource* random = &systemRandomSource());

    // The kept credentials, else readCredentials of the file (kept when that succeeds). Throws ClientError
    // messages: the damaged-file text, the unreadable keychain record, the keychain status; and CredentialFile's
    // failures.
    Credentials loadCredentials();
    Credentials readCredentials(const CredentialFile& file);
    // Writes the file, then keeps them; a failure keeps the previous ones.
    void saveCredentials(const Credentials& credentials);
    // The text of one item, none when there is no such item; ClientError with the status otherwise.
    std::optional<std::string> readKeychainItem(std::string_view account) const;

    static std::string encode(const Credentials& credentials);
    CredentialFile file() const;

private:
    std::filesystem::path directory_;
    KeychainReader keychain_;
    RandomSource* random_;
    std::optional<Credentials> cached_;
};

} // namespace quenvar
