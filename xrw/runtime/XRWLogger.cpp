// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWLogger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/time.h>
#endif
#include <vector>

namespace XRW {

// Formats printf-style lines, drops those above a level threshold and hands the rest to an
// installed sink or to standard error. Logger objects hold no data: the threshold, mutex and sink
// are function-local statics built on first use, so logging works even from another file's static
// initializer. The threshold is atomic and read without a lock, while the mutex guards the sink
// and keeps lines from mixing.
Logger Log;

namespace {

int thresholdFromEnvironment() {
    const char* text = std::getenv("XRW_LOG_LEVEL");
    if (text == nullptr || *text == '\0') {
        return 2;
    }
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // The whole text must be a number from 0 to 1000: "3" gives 3, while "3x", "-1" or an
    // overflowing value, which strtol clamps, gives 2.
    if (*end != '\0' || value < 0 || value > 1000) {
        return 2;
    }
    return static_cast<int>(value);
}

std::atomic<int>& thresholdValue() {
    static std::atomic<int> value{thresholdFromEnvironment()};
    return value;
}

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

Logger::Sink& sinkSlot() {
    static Logger::Sink sink;
    return sink;
}

} // namespace

int Logger::threshold() const {
    return thresholdValue().load(std::memory_order_relaxed);
}

void Logger::setThreshold(int level) {
    thresholdValue().store(level, std::memory_order_relaxed);
}

Logger::Sink Logger::setSink(Sink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    Sink previous = std::move(sinkSlot());
    sinkSlot() = std::move(sink);
    return previous;
}

void Logger::put(int level, const char* format, ...) {
    if (level > threshold() || format == nullptr) {
        return;
    }
    char small[512];
    std::va_list args;
    va_start(args, format);
    // The first vsnprintf consumes args, so a second pass needs its own copy.
    std::va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (length < 0) {
        text = format;
    } else if (static_cast<std::size_t>(length) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(length));
    } else {
        // length excludes the terminator: 511 characters still fit in small, 512 come here and
        // need 513 bytes.
        std::vector<char> large(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        text.assign(large.data(), static_cast<std::size_t>(length));
    }
    va_end(again);

    std::lock_guard<std::mutex> lock(sinkMutex());
    if (sinkSlot()) {
        // Runs with sinkMutex held, so a sink must not log or call setSink: the mutex is not
        // recursive.
        sinkSlot()(level, text);
        return;
    }
#if defined(_WIN32)
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    std::fprintf(stderr, "%04u-%02u-%02u %02u:%02u:%02u.%03u [%d] %s\n", now.wYear, now.wMonth,
                 now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, level,
                 text.c_str());
#else
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm parts{};
    localtime_r(&now.tv_sec, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    std::fprintf(stderr, "%s.%03ld [%d] %s\n", stamp, static_cast<long>(now.tv_usec / 1000), level,
                 text.c_str());
#endif
}

} // namespace XRW
