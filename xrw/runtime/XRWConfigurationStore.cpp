// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWConfigurationStore.h"

#include "xrw/runtime/XRWDescriptor.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

#if defined(_WIN32)
#include <sys/stat.h>
#endif

#if defined(_WIN32) && !defined(O_CLOEXEC)
// The Windows C library's counterpart of close-on-exec, with binary mode so that the bytes
// are read as they are.
#define O_CLOEXEC (O_NOINHERIT | O_BINARY)
#endif

namespace XRW {

namespace {

// Parses configuration text into settings and EID mappings and keeps the process's current
// configuration. That is a snapshot behind a mutex: loadFile parses a whole file and install
// publishes the result, while setValue and setMapping publish a changed copy. Readers take the
// pointer with current() and then read without a lock, since a published store is not modified
// again.
std::mutex& storeMutex() {
    static std::mutex mutex;
    return mutex;
}

// Touch the slot only with storeMutex held. Null means that no configuration is installed. As a
// local static it is set up on first use, so it also works from other files' static initializers.
std::shared_ptr<const XRWConfigurationStore>& currentSlot() {
    static std::shared_ptr<const XRWConfigurationStore> slot;
    return slot;
}

// Carriage return counts as a blank, which lets files with CRLF line ends parse. Text of blanks
// alone gives an empty string.
std::string trim(const std::string& text) {
    const char* blanks = " \t\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::string();
    }
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Splits on blanks.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        out.push_back(word);
    }
    return out;
}

bool parsePort(const std::string& text, std::uint16_t& port) {
    // Five digits keep the value at 99999 or less, so the sum can't overflow before the range
    // test: 65535 passes, 65536 fails. Leading zeros are allowed, so 00080 gives 80, and 0 is
    // accepted.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

int XRWConfigurationStore::parse(const std::string& text, XRWConfigurationStore& out,
                                 std::string& error) {
    XRWConfigurationStore parsed;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    // Line numbers start at 1, so the number returned is never 0 and doubles as the failure code.
    auto fail = [&](const char* reason) {
        error = "line " + std::to_string(number) + ": " + reason;
        return number;
    };
    while (std::getline(in, raw)) {
        ++number;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The EID below is passed on as a C string, which would end at the NUL and hide the rest
        // of the text.
        if (line.find('\0') != std::string::npos) {
            return fail("NUL character");
        }
        // Only the first equals sign splits the line, so "a = b=c" sets a to "b=c".
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return fail("expected KEY = VALUE or eid EID = PROTOCOL ADDRESS [PORT]");
        }
        std::string key = trim(line.substr(0, equals));
        std::string value = trim(line.substr(equals + 1));
        // The key is already trimmed, so a line such as "eid = 5" has the bare key "eid" and is
        // stored as an ordinary setting.
        if (key.compare(0, 4, "eid ") == 0 || key.compare(0, 4, "eid\t") == 0) {
            XRWEID eid;
            std::string eidText = trim(key.substr(4));
            if (eid.fromString(eidText.c_str()) != 0) {
                return fail("invalid EID");
            }
            std::vector<std::string> parts = words(value);
            if (parts.size() < 2 || parts.size() > 3) {
                return fail("a mapping needs PROTOCOL ADDRESS [PORT]");
            }
            XRWConnectionInfo info(parts[0], parts[1]);
            if (parts.size() == 3 && !parsePort(parts[2], info.m_port)) {
                return fail("invalid port");
            }
            // A later line for the same EID replaces an earlier one; repeated settings below
            // behave alike.
            parsed.m_mappings[eid] = info;
            continue;
        }
        if (key.empty()) {
            return fail("empty key");
        }
        parsed.m_settings[key] = value;
    }
    // The caller's store is written only here, so a failure leaves it as it was.
    out = std::move(parsed);
    return 0;
}

int XRWConfigurationStore::loadFile(const std::string& path) {
    // Read with the system calls, so that every read error (a directory, an I/O error) is
    // seen and reported instead of looking like an empty file.
    XRWDescriptor descriptor(
        retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
#if defined(_WIN32)
    // Windows refuses to open a directory with EACCES; report what it is, as Linux's read does.
    struct stat status;
    if (!descriptor.valid() && errno == EACCES && ::stat(path.c_str(), &status) == 0 &&
        S_ISDIR(status.st_mode)) {
        errno = EISDIR;
    }
#endif
    if (!descriptor.valid()) {
        setErrorMessage("Can't read configuration file %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    std::string content;
    char block[8192];
    for (;;) {
        auto got = retryOnInterrupt([&] { return ::read(descriptor.get(), block, sizeof block); });
        if (got < 0) {
            setErrorMessage("Can't read configuration file %s: %s", path.c_str(),
                            std::strerror(errno));
            return -1;
        }
        if (got == 0) {
            break;
        }
        content.append(block, static_cast<std::size_t>(got));
    }
    descriptor.reset();
    XRWConfigurationStore store;
    std::string error;
    // Nothing is installed until the whole text has parsed, so a bad file leaves the current
    // configuration in force.
    if (parse(content, store, error) != 0) {
        setErrorMessage("Malformed configuration file %s: %s", path.c_str(), error.c_str());
        return -1;
    }
    install(store);
    return 0;
}

void XRWConfigurationStore::install(const XRWConfigurationStore& store) {
    // The copy is made before the lock is taken, so readers don't wait for it.
    auto snapshot = std::make_shared<const XRWConfigurationStore>(store);
    std::lock_guard<std::mutex> lock(storeMutex());
    currentSlot() = std::move(snapshot);
}

void XRWConfigurationStore::clear() {
    // Declared before the lock, so it is destroyed after the unlock and its reference to the old
    // store is dropped outside the mutex.
    std::shared_ptr<const XRWConfigurationStore> old;
    std::lock_guard<std::mutex> lock(storeMutex());
    old.swap(currentSlot());
}

void XRWConfigurationStore::setValue(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(storeMutex());
    // Copied under the lock so that two updates at once can't both start from the same store and
    // lose one change. Snapshots already handed out keep the old value.
    auto next = currentSlot() ? std::make_shared<XRWConfigurationStore>(*currentSlot())
                              : std::make_shared<XRWConfigurationStore>();
    next->m_settings[key] = value;
    currentSlot() = std::move(next);
}

void XRWConfigurationStore::setMapping(const XRWEID& eid, const XRWConnectionInfo& info) {
    std::lock_guard<std::mutex> lock(storeMutex());
    auto next = currentSlot() ? std::make_shared<XRWConfigurationStore>(*currentSlot())
                              : std::make_shared<XRWConfigurationStore>();
    next->m_mappings[eid] = info;
    currentSlot() = std::move(next);
}

std::shared_ptr<const XRWConfigurationStore> XRWConfigurationStore::current() {
    std::lock_guard<std::mutex> lock(storeMutex());
    return currentSlot();
}

} // namespace XRW
