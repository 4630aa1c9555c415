#include "QuenvarCore/platform/linux/ResolvConfDNSStore.h"

#include "QuenvarCore/platform/PrivateFile.h"
#include "QuenvarCore/platform/SmallFile.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/WriteAll.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <nftables/libnftables.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar {
namespace {

constexpr std::string_view recordHeader = "quenvar-session-dns-lease 1\n";
constexpr std::size_t resolvConfLimit = 1024 * 1024;

// The whole file, never through a symbolic link and only a regular one; absent with errno set otherwise.
std::optional<std::string> readRegularFile(const std::filesystem::path& path) {
    SmallFileRead read = readSmallRegularFile(path, resolvConfLimit);
    if (!read.bytes) {
        errno = read.errorNumber;
    }
    return std::move(read.bytes);
}

// resolv.conf is rewritten in place, not renamed over: it is often a bind mount (containers, and the tests'
// namespaces), where a rename cannot replace it. Its owner and mode stay as they are.
bool writeInPlace(const std::filesystem::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        return false;
    }
    if (const int error = writeAll(fd.get(), bytes); error != 0) {
        errno = error;
        return false;
    }
    return ::fsync(fd.get()) == 0;
}

struct LeaseRecord {
    std::string identifier;
    std::string savedResolvConf;
};

bool isLeaseIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-')) {
            return false;
        }
    }
    return true;
}

std::string recordBytes(std::string_view identifier, std::string_view saved) {
    std::string bytes(recordHeader);
    bytes.append(identifier);
    bytes += '\n';
    bytes.append(saved);
    return bytes;
}

std::optional<LeaseRecord> parseRecord(std::string_view bytes) {
    if (bytes.substr(0, recordHeader.size()) != recordHeader) {
        return std::nullopt;
    }
    bytes.remove_prefix(recordHeader.size());
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos || !isLeaseIdentifier(bytes.substr(0, end))) {
        return std::nullopt;
    }
    return LeaseRecord{std::string(bytes.substr(0, end)), std::string(bytes.substr(end + 1))};
}

bool isLeased(std::string_view resolvConf) {
    return resolvConf.substr(0, ResolvConfDNSStore::markerPrefix.size()) == ResolvConfDNSStore::markerPrefix;
}

// libnftables keeps process-wide state behind its contexts (its GMP allocators among it): one batch at a time.
std::mutex nftablesLock;

// One nftables batch, in-process: the commands of `commands` are applied together or not at all, their output and
// error text kept from standard output and error. False with `status` set when the batch was refused. The context
// and its netlink socket stay for the life of the process: closing that socket right after a deletion makes the
// kernel finish freeing the deleted table first, a wait for an RCU grace period (20 ms and more) on every stop. The
// socket is not close-on-exec, but every child this process starts gets only its three standard descriptors. A
// socket belongs to the network namespace it was made in: a thread in another one gets a context of its own.
bool runBatch(const std::string& commands, int& status) {
    std::lock_guard guard(nftablesLock);
    static nft_ctx* context = nullptr;
    static ino_t contextNamespace = 0;
    struct stat namespaceInfo {};
    const ino_t currentNamespace =
        ::stat("/proc/thread-self/ns/net", &namespaceInfo) == 0 ? namespaceInfo.st_ino : ino_t{0};
    if (context != nullptr && currentNamespace != contextNamespace) {
        nft_ctx_free(context);
        context = nullptr;
    }
    if (context == nullptr) {
        contextNamespace = currentNamespace;
        context = nft_ctx_new(NFT_CTX_DEFAULT);
        if (context == nullptr) {
            status = ENOMEM;
            return false;
        }
        nft_ctx_output_set_flags(context, NFT_CTX_OUTPUT_TERSE);
        nft_ctx_buffer_output(context);
        nft_ctx_buffer_error(context);
    }
    const bool applied = nft_run_cmd_from_buffer(context, commands.c_str()) == 0;
    // Reading the buffers rewinds them for the next batch.
    nft_ctx_get_output_buffer(context);
    nft_ctx_get_error_buffer(context);
    if (!applied) {
        status = EPERM;
    }
    return applied;
}

std::string qualifiedTable() {
    return "ip " + std::string(ResolvConfDNSStore::tableName);
}

// Adding the table first makes the deletion one that holds whether or not the table was there, in one batch.
bool deleteTable(int& status) {
    return runBatch("add table " + qualifiedTable() + "\ndelete table " + qualifiedTable() + "\n", status);
}

} // namespace

std::string ResolvConfDNSStore::leasedResolvConf(std::string_view identifier) {
    std::string text(markerPrefix);
    text.append(identifier);
    text += "\nnameserver ";
    text.append(SessionDNSConfiguration::serverAddress);
    text += '\n';
    return text;
}

std::string ResolvConfDNSStore::redirectRuleset() {
    const std::string port = std::to_string(SessionDNSConfiguration::serverPort);
    const std::string server(SessionDNSConfiguration::serverAddress);
    std::string ruleset = "create table ip " + std::string(tableName) + "\n";
    ruleset +=
        "add chain ip " + std::string(tableName) + " output { type nat hook output priority -100 ; policy accept ; }\n";
    for (const char* protocol : {"udp", "tcp"}) {
        ruleset += "add rule ip " + std::string(tableName) + " output ip daddr " + server + " " + protocol +
                   " dport 53 redirect to :" + port + "\n";
    }
    return ruleset;
}

bool ResolvConfDNSStore::tableExists() {
    int ignored = 0;
    return runBatch("list table " + qualifiedTable() + "\n", ignored);
}

bool ResolvConfDNSStore::hasValue(const SessionDNSKey&) {
    std::optional<std::string> current = readRegularFile(paths_.resolvConf);
    if (current && isLeased(*current)) {
        return true;
    }
    struct stat info {};
    if (::lstat(paths_.leaseRecord.c_str(), &info) == 0) {
        return true;
    }
    return tableExists();
}

bool ResolvConfDNSStore::addTemporaryValue(const SessionDNSKey& key) {
    if (!isLeaseIdentifier(key.identifier)) {
        lastStatus_ = EINVAL;
        return false;
    }
    std::optional<std::string> saved = readRegularFile(paths_.resolvConf);
    if (!saved) {
        lastStatus_ = errno;
        return false;
    }
    const std::filesystem::path directory = paths_.leaseRecord.parent_path();
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        lastStatus_ = errno;
        return false;
    }
    try {
        writePrivateFileAtomically(paths_.leaseRecord, recordBytes(key.identifier, *saved), ".session-dns-");
    } catch (const PrivateFileError& error) {
        lastStatus_ = error.errorNumber();
        return false;
    }
    if (!runBatch(redirectRuleset(), lastStatus_)) {
        ::unlink(paths_.leaseRecord.c_str());
        return false;
    }
    if (!writeInPlace(paths_.resolvConf, leasedResolvConf(key.identifier))) {
        lastStatus_ = errno;
        // A write that failed half-way may have left part of ours: the saved text goes back first.
        if (writeInPlace(paths_.resolvConf, *saved)) {
            ::unlink(paths_.leaseRecord.c_str());
        }
        deleteTable(lastStatus_);
        return false;
    }
    return true;
}

bool ResolvConfDNSStore::holdsSessionValue(const SessionDNSKey& key) {
    std::optional<std::string> current = readRegularFile(paths_.resolvConf);
    return current && *current == leasedResolvConf(key.identifier) && tableExists();
}

void ResolvConfDNSStore::removeValue(const SessionDNSKey& key) {
    endFor(key.identifier);
}

void ResolvConfDNSStore::endSession(const SessionDNSKey& key) {
    endFor(key.identifier);
}

void ResolvConfDNSStore::endFor(std::string_view identifier) {
    std::optional<std::string> recordText = readRegularFile(paths_.leaseRecord);
    std::optional<LeaseRecord> record = recordText ? parseRecord(*recordText) : std::nullopt;
    if (!record || record->identifier != identifier) {
        return; // nothing of this lease is on disk: it was never taken or has ended already
    }
    bool keepRecord = false;
    std::optional<std::string> current = readRegularFile(paths_.resolvConf);
    if (current && *current == leasedResolvConf(identifier) &&
        !writeInPlace(paths_.resolvConf, record->savedResolvConf)) {
        lastStatus_ = errno;
        keepRecord = true; // the next start-up tries again
    }
    if (!deleteTable(lastStatus_)) {
        keepRecord = true;
    }
    if (!keepRecord) {
        ::unlink(paths_.leaseRecord.c_str());
    }
}

bool recoverResolvConfLease(const LinuxDNSPaths& paths) {
    struct stat info {};
    if (::lstat(paths.leaseRecord.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    ResolvConfDNSStore store(paths);
    std::optional<std::string> recordText = readRegularFile(paths.leaseRecord);
    std::optional<LeaseRecord> record = recordText ? parseRecord(*recordText) : std::nullopt;
    if (!record) {
        // Nothing in it can be put back; the redirect of ours can still go.
        int ignored = 0;
        deleteTable(ignored);
        ::unlink(paths.leaseRecord.c_str());
        return false;
    }
    store.endFor(record->identifier);
    return ::lstat(paths.leaseRecord.c_str(), &info) != 0 && errno == ENOENT;
}

} // namespace quenvar
