#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quenvar::test {

// Certificates made at test time (EC P-256, SHA-256) in a private temporary directory that the destructor removes:
// a trusted CA with a server certificate, and a second CA that no test trusts with its own server certificate. Both
// server certificates name the given DNS names and IP 127.0.0.1.
class TestPKI {
public:
    struct Credential {
        std::string certificatePem;
        std::string privateKeyPem;
        std::filesystem::path certificateFile;
        std::filesystem::path privateKeyFile; // mode 0600
    };

    explicit TestPKI(std::vector<std::string> serverNames = {"api.example.test"});
    ~TestPKI();
    TestPKI(const TestPKI&) = delete;
    TestPKI& operator=(const TestPKI&) = delete;

    const std::filesystem::path& directory() const noexcept { return directory_; }
    const Credential& ca() const noexcept { return ca_; }
    const Credential& server() const noexcept { return server_; }
    const Credential& untrustedCa() const noexcept { return untrustedCa_; }
    const Credential& untrustedServer() const noexcept { return untrustedServer_; }

private:
    std::filesystem::path directory_;
    Credential ca_;
    Credential server_;
    Credential untrustedCa_;
    Credential untrustedServer_;
};

} // namespace quenvar::test
