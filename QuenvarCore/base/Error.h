#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quenvar {

// Base of every error the system throws. what() is the error's description: the text a user or a log line sees.
// Causes are attached with std::throw_with_nested and read back by DebugLog::error.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::string_view description() const noexcept { return what(); }
};

// The error domains of the system errors the helper and the application report.
namespace errorDomain {
inline constexpr std::string_view helperConfiguration = "QuenvarHelperConfiguration";
inline constexpr std::string_view dns = "QuenvarDNS";
inline constexpr std::string_view health = "QuenvarHealth";
inline constexpr std::string_view quenvar = "Quenvar";
inline constexpr std::string_view credentialFile = "QuenvarCredentialFile";
} // namespace errorDomain

// A system error {domain, code, description}: the helper's configuration and network-setting failures and the
// application's private-file failures.
class SystemError : public Error {
public:
    SystemError(std::string_view domain, int code, std::string description)
        : Error(std::move(description))
        , domain_(domain)
        , code_(code) {}

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }

private:
    std::string domain_;
    int code_;
};

} // namespace quenvar
