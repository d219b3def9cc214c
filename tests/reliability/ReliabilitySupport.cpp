// SPDX-License-Identifier: Apache-2.0
#include "tests/reliability/ReliabilitySupport.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace XRWTest {

// Helps tests provoke a stuck or starved process and then judge it. A number from the environment
// stretches the time a Watchdog grants before its thread aborts the process. A writer fills blocks
// from a seed and an absolute position, and a reader recomputes the same bytes, so the two share
// no state. Sleep and memory figures are read from /proc or the allocator at the moment of the
// call.
int timeScale() {
    return static_cast<int>(countFromEnvironment("XRW_TEST_TIME_SCALE", 1));
}

unsigned long countFromEnvironment(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    // strtoul sets errno on overflow but does not clear it on success, so it is zeroed first.
    // "10x" stops at the x, and it falls back just as "0" does.
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && value > 0 ? value : fallback;
}

Watchdog::Watchdog(std::string what, std::chrono::seconds limit)
    : m_what(std::move(what)) {
    const std::chrono::seconds scaled = limit * timeScale();
    m_thread = std::thread([this, scaled] {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before waiting and after each wakeup, so an early finish or a
        // spurious wakeup is handled. A 60 s limit at scale 3 aborts after 180 s.
        if (!m_done.wait_for(lock, scaled, [this] { return m_finished; })) {
            std::fprintf(stderr, "watchdog: %s did not end within %lld s\n", m_what.c_str(),
                         static_cast<long long>(scaled.count()));
            std::fflush(stderr);
            std::abort();
        }
    });
}

Watchdog::~Watchdog() {
    {
        // Setting the flag under the mutex keeps the notification from falling between the
        // thread's test and its wait. The join must follow, because the thread uses the members.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
}

namespace {

bool descriptorIsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

} // namespace

DescriptorLimit::DescriptorLimit(int free) {
    if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0) {
        return;
    }
    // The limit is the (free + 1)-th unused descriptor number: the `free` unused numbers
    // below it are all that new descriptors can take.
    int unused = 0;
    int limit = 0;
    for (;; ++limit) {
        // With 0, 1, 2 and 5 open and `free` 2, numbers 3 and 4 are counted and the loop stops at
        // 6.
        if (!descriptorIsOpen(limit)) {
            if (unused == free) {
                break;
            }
            ++unused;
        }
    }
    // Copying the saved limits keeps the hard limit, so the soft one can be raised again without
    // privilege.
    rlimit lowered = m_saved;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    m_ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

DescriptorLimit::~DescriptorLimit() {
    ::setrlimit(RLIMIT_NOFILE, &m_saved);
}

pid_t currentThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool waitUntilSleeping(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int attempt = 0; attempt < 5000; ++attempt) {
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The state follows the command name, which is in parentheses and may hold blanks.
        std::string::size_type close = stat.rfind(')');
        // In "12 (a) b) S 1" the last parenthesis is the right one, and the state stands two
        // characters after it. A thread that has ended gives an empty text and is retried until
        // the attempts run out.
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

namespace {

std::uint64_t mixed(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

} // namespace

void fillPattern(char* data, std::size_t size, std::uint64_t position, std::uint64_t seed) {
    const std::uint64_t stream = mixed(seed) << 1;
    std::size_t done = 0;
    while (done < size) {
        const std::uint64_t at = position + done;
        // Each 8-byte word depends only on the seed and its index, so block boundaries don't
        // matter. Ten bytes from position 6 take 2 bytes of word 0, then 8 of word 1.
        const std::uint64_t word = mixed(stream + at / 8);
        const std::size_t offset = static_cast<std::size_t>(at % 8);
        const std::size_t take = std::min<std::size_t>(8 - offset, size - done);
        unsigned char bytes[8];
        std::memcpy(bytes, &word, sizeof bytes);
        std::memcpy(data + done, bytes + offset, take);
        done += take;
    }
}

bool matchesPattern(const char* data, std::size_t size, std::uint64_t position,
                    std::uint64_t seed) {
    char expected[16384];
    for (std::size_t done = 0; done < size;) {
        const std::size_t take = std::min(sizeof expected, size - done);
        fillPattern(expected, take, position + done, seed);
        if (std::memcmp(expected, data + done, take) != 0) {
            return false;
        }
        done += take;
    }
    return true;
}

std::size_t residentBytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    if (!(in >> size >> resident)) {
        return 0;
    }
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t heapBytesInUse() {
#if defined(XRW_SANITIZED)
    return 0;
#else
    // Blocks that the allocator maps separately are not part of uordblks, so hblkhd is added.
    struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace XRWTest
