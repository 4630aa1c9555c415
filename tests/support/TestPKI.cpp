/*
 * Makes two independent chains, each a self-signed CA and a server certificate signed by it, and
 * keeps them both as PEM text and as files. For each chain the constructor generates the keys,
 * builds and signs the certificates in memory and passes them to credential(), which encodes them
 * once and writes that same text to disk. OpenSSL failures leave as std::runtime_error with the
 * library's reason, failed file calls as std::system_error. In either case the constructor removes
 * the directory before the exception goes on.
 */
#include "tests/support/TestPKI.h"

#include "QuenvarCore/platform/WriteAll.h"

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <stdlib.h>
#include <system_error>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quenvar::test {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

// ERR_get_error takes the oldest entry off this thread's error queue, so the message gives the
// first recorded cause rather than a later consequence.
[[noreturn]] void failOpenSSL(const char* step) {
    char reason[256] = {};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error(std::string("TestPKI: ") + step + ": " + reason);
}

// Tests for positive rather than 1 because X509_sign returns the signature's size on success.
// Pointer results are passed as a comparison with nullptr, which gives 1 or 0.
void check(int result, const char* step) {
    if (result <= 0) {
        failOpenSSL(step);
    }
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        failOpenSSL("EVP_EC_gen");
    }
    return key;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical.
void addExtension(X509* certificate, X509V3_CTX& context, int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        failOpenSSL("X509V3_EXT_nconf_nid");
    }
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy, so the extension is freed here in both outcomes, before check
    // can throw.
    X509_EXTENSION_free(extension);
    check(added, "X509_add_ext");
}

// A CA when `names` is empty, else a server certificate for the names and 127.0.0.1. A null issuer self-signs.
Certificate makeCertificate(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                            const std::vector<std::string>& names) {
    Certificate certificate(X509_new());
    if (!certificate) {
        failOpenSSL("X509_new");
    }
    X509* cert = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert, 2), "X509_set_version");

    // 127 random bits take at most 16 bytes, within the 20 that RFC 5280 allows for a serial
    // number.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    check(serial ? BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) : 0, "BN_rand");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "BN_to_ASN1_INTEGER");
    // Valid from an hour ago, so that a clock running slightly behind does not find the
    // certificate not yet valid, until two days from now.
    check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600) != nullptr, "notAfter");
    check(X509_set_pubkey(cert, subjectKey), "X509_set_pubkey");

    // This points into the certificate, which keeps ownership; the entries below edit its name in
    // place.
    X509_NAME* subject = X509_get_subject_name(cert);
    check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Quenvar Tests"), -1, -1, 0),
          "subject O");
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0),
          "subject CN");
    // A self-signed certificate copies its own subject, so both subject entries must be in place
    // by now.
    check(X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject), "issuer");

    X509V3_CTX context;
    // The extensions below take key identifiers from these certificates; a self-signed one is its
    // own issuer.
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    // The identifier is a hash of the public key, so X509_set_pubkey has to come before it.
    addExtension(cert, context, NID_subject_key_identifier, "hash");
    if (names.empty()) {
        addExtension(cert, context, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        std::string alternativeNames;
        for (const std::string& name : names) {
            alternativeNames += "DNS:" + name + ",";
        }
        alternativeNames += "IP:127.0.0.1";
        // Copies the issuer's subject key identifier and fails if there is none, which is why CAs
        // get theirs above too.
        addExtension(cert, context, NID_authority_key_identifier, "keyid:always");
        addExtension(cert, context, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, context, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, context, NID_ext_key_usage, "serverAuth");
        addExtension(cert, context, NID_subject_alt_name, alternativeNames);
    }
    // Signing comes last because the signature covers every field and extension; a later change
    // would invalidate it.
    check(X509_sign(cert, issuerKey, EVP_sha256()), "X509_sign");
    return certificate;
}

// BIO_get_mem_data returns a pointer into the BIO's own buffer, so the text is copied while the
// caller still holds the BIO.
std::string drain(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string certificatePem(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio ? PEM_write_bio_X509(bio.get(), certificate) : 0, "PEM_write_bio_X509");
    return drain(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase the key is written unencrypted, so it loads without a
    // prompt.
    check(bio ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) : 0,
          "PEM_write_bio_PrivateKey");
    return drain(bio.get());
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    // O_EXCL refuses a name that already exists, so one credential cannot overwrite another, and
    // keys start out at 0600.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "TestPKI: open " + path.string());
    }
    if (const int error = writeAll(fd, text); error != 0) {
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "TestPKI: write " + path.string());
    }
    ::close(fd);
}

TestPKI::Credential credential(const std::filesystem::path& directory, const std::string& stem, X509* certificate,
                               EVP_PKEY* key) {
    // The stem "trusted-ca" gives trusted-ca.pem and trusted-ca-key.pem.
    TestPKI::Credential result{certificatePem(certificate), keyPem(key), directory / (stem + ".pem"),
                               directory / (stem + "-key.pem")};
    writeFile(result.certificateFile, result.certificatePem);
    writeFile(result.privateKeyFile, result.privateKeyPem);
    return result;
}

} // namespace

TestPKI::TestPKI(std::vector<std::string> serverNames) {
    // makeCertificate takes an empty list as the request for a CA, so it must not get that far for
    // a server.
    if (serverNames.empty()) {
        throw std::invalid_argument("TestPKI: a server certificate needs at least one name");
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "quenvar-pki-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "TestPKI: mkdtemp");
    }
    directory_ = pattern;
    try {
        // The CA comes first because its key signs the server certificate, whose common name is
        // the first of serverNames.
        auto issueChain = [&](const std::string& stem, const std::string& caName, Credential& caOut,
                              Credential& serverOut) {
            Key caKey = newKey();
            Certificate caCertificate = makeCertificate(caKey.get(), caName, nullptr, caKey.get(), {});
            Key serverKey = newKey();
            Certificate serverCertificate =
                makeCertificate(serverKey.get(), serverNames.front(), caCertificate.get(), caKey.get(), serverNames);
            caOut = credential(directory_, stem + "-ca", caCertificate.get(), caKey.get());
            serverOut = credential(directory_, stem + "-server", serverCertificate.get(), serverKey.get());
        };
        issueChain("trusted", "Quenvar Test CA", ca_, server_);
        issueChain("untrusted", "Quenvar Untrusted Test CA", untrustedCa_, untrustedServer_);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the directory is removed here. The
        // error_code overload keeps a failed removal from replacing the original exception.
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

TestPKI::~TestPKI() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

} // namespace quenvar::test
