// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/client/XRWAgentClientPool.h"

#include <sys/stat.h>

#include <array>
#include <map>
#include <mutex>
#include <tuple>

namespace XRW {

namespace {

// What tells one version of a file from the next.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedSeconds = 0;
    long modifiedNanoseconds = 0;

    // All five fields must match. A file rewritten in place with the same length keeps its device,
    // inode and size, and only the modification time tells the versions apart.
    bool operator==(const FileStamp& other) const {
        return std::tie(device, inode, size, modifiedSeconds, modifiedNanoseconds) ==
               std::tie(other.device, other.inode, other.size, other.modifiedSeconds,
                        other.modifiedNanoseconds);
    }
};

// False when the file cannot be examined: then nothing cached is trusted.
bool stampOf(const std::string& path, FileStamp& out) {
    struct stat status {};
    // stat() follows symbolic links, so pointing a link at another file changes the stamp even
    // though the path stays the same.
    if (::stat(path.c_str(), &status) != 0) {
        return false;
    }
    out.device = status.st_dev;
    out.inode = status.st_ino;
    out.size = status.st_size;
    out.modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    out.modifiedNanoseconds = status.st_mtim.tv_nsec;
    return true;
}

// The last set loaded with success. Index i means the same file in both arrays: 0 the certificate,
// 1 the key, 2 the CA.
struct LoadedCredentials {
    std::array<std::string, 3> paths;
    std::array<FileStamp, 3> stamps;
    std::shared_ptr<const XRWAgentCredentials> credentials;
};

using ClientKey = std::tuple<std::string, std::uint16_t, std::string, const XRWAgentCredentials*>;

// A threshold for sweeping, not a hard limit: clients still in use survive the sweep, so the map
// can grow past it.
constexpr std::size_t kKeptClients = 32;

struct Pool {
    std::mutex mutex;
    LoadedCredentials loaded;
    // The credentials of each client are kept beside it, so the key's pointer stays valid.
    std::map<ClientKey,
             std::pair<std::shared_ptr<XRWAgentClient>, std::shared_ptr<const XRWAgentCredentials>>>
        clients;
};

Pool& pool() {
    static Pool* instance = new Pool(); // lives until exit, for clients finishing late
    return *instance;
}

// The caller must hold state.mutex, since state.loaded is read and replaced here.
std::shared_ptr<const XRWAgentCredentials> credentialsLocked(Pool& state, std::string* error) {
    std::array<std::string, 3> paths;
    if (!XRWAgentCredentials::configuredFiles(paths, error)) {
        return nullptr;
    }
    // Stamps are taken before the files are read. If a file is replaced during the load, the older
    // stamp is stored, and the next call sees a difference and loads again.
    std::array<FileStamp, 3> stamps;
    bool stamped = true;
    for (std::size_t i = 0; i < 3; ++i) {
        stamped = stampOf(paths[i], stamps[i]) && stamped;
    }
    if (stamped && state.loaded.credentials && state.loaded.paths == paths &&
        state.loaded.stamps == stamps) {
        return state.loaded.credentials;
    }
    auto credentials = std::make_shared<XRWAgentCredentials>();
    // A failed load leaves state.loaded as it was, but the caller gets null rather than the
    // earlier credentials.
    if (!credentials->load(paths[0], paths[1], paths[2], error)) {
        return nullptr;
    }
    if (stamped) {
        state.loaded = LoadedCredentials{paths, stamps, credentials};
    }
    return credentials;
}

} // namespace

std::shared_ptr<const XRWAgentCredentials> XRWAgentClientPool::credentials(std::string* error) {
    Pool& state = pool();
    std::lock_guard<std::mutex> lock(state.mutex);
    return credentialsLocked(state, error);
}

std::shared_ptr<XRWAgentClient>
XRWAgentClientPool::client(const std::string& address, std::uint16_t port, const XRWEID& peer,
                           std::string* error, std::shared_ptr<const XRWAgentCredentials>* used) {
    Pool& state = pool();
    // Held through loading and construction, so two threads asking for the same agent can't each
    // make a client.
    std::lock_guard<std::mutex> lock(state.mutex);
    auto credentials = credentialsLocked(state, error);
    if (!credentials) {
        return nullptr;
    }
    if (used != nullptr) {
        *used = credentials;
    }
    // Reloaded credentials are a new object with another address, so they lead to a new client.
    // The old one stays under its old key until it is swept or cleared.
    ClientKey key(address, port, peer.toString(), credentials.get());
    auto found = state.clients.find(key);
    if (found != state.clients.end()) {
        return found->second.first;
    }
    // A count of 1 means only the map holds the client, and the mutex keeps the pool from handing
    // it out meanwhile. With 32 entries of which 30 are in use, 2 go and the new client makes 31;
    // with all 32 in use, it makes 33.
    if (state.clients.size() >= kKeptClients) {
        for (auto it = state.clients.begin(); it != state.clients.end();) {
            it = it->second.first.use_count() == 1 ? state.clients.erase(it) : std::next(it);
        }
    }
    auto made = std::make_shared<XRWAgentClient>(*credentials, address, port, peer);
    state.clients.emplace(key, std::make_pair(made, credentials));
    return made;
}

void XRWAgentClientPool::clear() {
    Pool& state = pool();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.clients.clear();
    // Without this reset, unchanged stamps would bring the old credentials back on the next call.
    state.loaded = LoadedCredentials();
}

} // namespace XRW
