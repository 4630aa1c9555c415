#pragma once

// The launcher's world: a private mount namespace with a fresh tmpfs (0755, root's) as the root of a helper-tools
// tree, so that the tests can build, break and rebuild every directory on the way to the runtime without touching
// the host's. The runtime there is the scripted stand-in, signed with a key made for the test.

#include "QuenvarCore/platform/CodeIdentity.h"
#include "QuenvarCore/platform/linux/Ed25519SignedIdentityVerifier.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeChild.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeLauncher.h"
#include "tests/support/NamespaceWorld.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/StandIns.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestSigningKey.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/magic.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <system_error>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar::test {

// The maker's verifier, counting how often a signature was looked at.
class CountingVerifier final : public SignedIdentityVerifier {
public:
    explicit CountingVerifier(std::string publicKey)
        : inner_(std::move(publicKey)) {}

    bool verify(const SignedIdentity& identity, std::string_view signature) const noexcept override {
        ++calls;
        return inner_.verify(identity, signature);
    }

    mutable std::atomic<int> calls{0};

private:
    Ed25519SignedIdentityVerifier inner_;
};

[[noreturn]] inline void failTreeCall(const std::string& call) {
    throw std::system_error(errno, std::generic_category(), call);
}

inline void writeTreeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        failTreeCall("open " + path.string());
    }
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const bool set = ::fchmod(fd, mode) == 0;
    ::close(fd);
    if (!written || !set) {
        failTreeCall("write " + path.string());
    }
}

inline std::string readTreeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Public: the table rows of the tests reach into the tree.
class RuntimeTreeTest : public ::testing::Test {
public:
    using Launcher = NativeDesktopRuntimeLauncher;
    using Registry = NativeDesktopRuntimeChild::Registry;

    void SetUp() override {
        QUENVAR_REQUIRE_ROOT("a private mount namespace with a tmpfs helper-tools tree");
        root_ = directory_.makeDirectory("tree", 0755);
        world_ = std::make_unique<NamespaceWorld>(std::vector<std::filesystem::path>{root_});
    }

    void TearDown() override {
        if (world_) {
            EXPECT_TRUE(Registry::retireRetained()) << "a runtime child was left behind";
        }
    }

    // Runs `body` in the world; refuses unless the tree's root there is the world's tmpfs.
    void inWorld(const std::function<void()>& body) const {
        world_->runInClient([&] {
            struct statfs fileSystem {};
            if (::statfs(root_.c_str(), &fileSystem) != 0 || fileSystem.f_type != TMPFS_MAGIC) {
                throw std::runtime_error(root_.string() + " is not the world's tmpfs");
            }
            body();
        });
    }

    Launcher::Configuration configuration() const {
        Launcher::Configuration c;
        c.root = root_;
        c.expectedDigest = Launcher::hexDigest(digest_);
        c.verifier = verifier_;
        return c;
    }

    std::filesystem::path helperDirectory() const { return configuration().checkedDirectories().back(); }
    std::filesystem::path runtime() const { return configuration().executable(); }
    std::filesystem::path signature() const { return configuration().signature(); }
    SignedIdentity identity(const std::string& cdhash) const {
        const Launcher::Configuration c = configuration();
        return {c.identifier, c.team, cdhash};
    }
    std::string cdhash() const { return cdhashHexString(digest_.substr(0, 20)); }

    // In the world: the tree from nothing, every directory 0755 and root's, the stand-in as the runtime (0755) and
    // its signature (0644) beside it.
    void buildTree() {
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            std::filesystem::remove_all(entry.path());
        }
        for (const std::filesystem::path& directory : configuration().checkedDirectories()) {
            if (::mkdir(directory.c_str(), 0755) != 0 || ::chmod(directory.c_str(), 0755) != 0) {
                failTreeCall("mkdir " + directory.string());
            }
        }
        installStandIn(StandInCore::runtime, helperDirectory());
        digest_ = sha256Digest(readTreeFile(runtime()));
        writeTreeFile(signature(), key_.signIdentity(identity(cdhash())), 0644);
        verifier_->calls = 0;
    }

    TempDirectory directory_;
    std::filesystem::path root_;
    std::unique_ptr<NamespaceWorld> world_;
    TestSigningKey key_;
    std::shared_ptr<CountingVerifier> verifier_ = std::make_shared<CountingVerifier>(key_.publicKey());
    std::string digest_;
};

} // namespace quenvar::test
