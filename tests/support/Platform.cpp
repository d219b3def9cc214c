#include "tests/support/Platform.h"

#if defined(_WIN32)

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace XRWTest {

namespace {

// SystemExtendedHandleInformation: one entry per handle of every process.
constexpr ULONG systemExtendedHandleInformation = 64;
constexpr LONG statusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);

struct HandleEntry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG handleAttributes;
    ULONG reserved;
};

struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};

using QuerySystemInformation = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

// The C++ and threads libraries make a few process-wide handles the first time a mutex is
// contended, a condition variable waits, two threads meet in the initialisation of one
// function-local static, and a thread that used a thread_local object with a destructor
// ends; they keep them for the life of the process. Doing all of it once before the first
// count keeps them out of the difference between two counts.
thread_local std::string t_perThread;

int slowStatic() {
    static const int value = (std::this_thread::sleep_for(std::chrono::milliseconds(50)), 1);
    return value;
}

void primeProcessWideHandles() {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool done = false;
    std::unique_lock<std::mutex> lock(mutex);
    std::thread other([&] {
        std::unique_lock<std::mutex> otherLock(mutex);
        started = true;
        changed.notify_all();
        changed.wait_for(otherLock, std::chrono::seconds(10), [&] { return done; });
    });
    changed.wait(lock, [&] { return started; });
    done = true;
    changed.notify_all();
    lock.unlock();
    other.join();

    std::thread first(slowStatic);
    std::thread second(slowStatic);
    first.join();
    second.join();

    std::thread user([] { t_perThread = "primed"; });
    user.join();
}

} // namespace

int openHandleCount() {
    static const bool primed = (primeProcessWideHandles(), true);
    static_cast<void>(primed);
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    FARPROC address =
        ntdll != nullptr ? ::GetProcAddress(ntdll, "NtQuerySystemInformation") : nullptr;
    if (address == nullptr) {
        return -1;
    }
    auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(address));
    std::vector<unsigned char> buffer(1 << 16);
    LONG status = statusInfoLengthMismatch;
    for (int attempt = 0; attempt < 16 && status == statusInfoLengthMismatch; ++attempt) {
        ULONG needed = 0;
        status = query(systemExtendedHandleInformation, buffer.data(),
                       static_cast<ULONG>(buffer.size()), &needed);
        if (status == statusInfoLengthMismatch) {
            buffer.resize(needed > buffer.size() ? needed + 4096 : buffer.size() * 2);
        }
    }
    if (status != 0) {
        return -1;
    }
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const ULONG_PTR self = ::GetCurrentProcessId();
    int count = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i) {
        if (table->entries[i].processId == self) {
            ++count;
        }
    }
    return count;
}

} // namespace XRWTest

#endif
