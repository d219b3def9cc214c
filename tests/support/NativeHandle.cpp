// SPDX-License-Identifier: Apache-2.0
#include "tests/support/NativeHandle.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace XRWTest {

#if defined(_WIN32)

// Gives tests the same small set of raw handle operations on both platforms, one branch for
// Windows and one for POSIX. Windows transfers are started with an OVERLAPPED and then waited for,
// so callers see blocking calls. The POSIX transfers use recv and send, so their handle must be a
// socket.
NativeHandle nativeOf(const XRW::XRWHandle& handle) {
    return handle.getHandle();
}

bool makeNativePipe(NativeHandle ends[2]) {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // Null attributes make both ends non-inheritable. `ends` is written only on success.
    if (!::CreatePipe(&read, &write, nullptr, 0)) {
        return false;
    }
    ends[0] = read;
    ends[1] = write;
    return true;
}

void closeNative(NativeHandle handle) {
    ::CloseHandle(handle);
}

bool nativeIsOpen(NativeHandle handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != 0;
}

bool nativeIsInheritable(NativeHandle handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != 0 && (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool nativeHasPendingBytes(NativeHandle handle) {
    DWORD available = 0;
    // Without a buffer the call copies nothing and just reports the count.
    return ::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) && available > 0;
}

long nativeRead(NativeHandle handle, void* data, std::size_t size) {
    OVERLAPPED overlapped{};
    // A private manual-reset event, so that the wait below ends for this read alone.
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        return -1;
    }
    DWORD got = 0;
    BOOL done = ::ReadFile(handle, data, static_cast<DWORD>(size), nullptr, &overlapped);
    // A pending read is not a failure; the byte count comes from GetOverlappedResult in either
    // case.
    if (done || ::GetLastError() == ERROR_IO_PENDING) {
        done = ::GetOverlappedResult(handle, &overlapped, &got, TRUE);
    }
    // Saved now, since CloseHandle may change the last error.
    DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(overlapped.hEvent);
    // The write end is closed: end of stream, not an error.
    if (error == ERROR_BROKEN_PIPE) {
        return 0;
    }
    return done ? static_cast<long>(got) : -1;
}

long nativeWrite(NativeHandle handle, const void* data, std::size_t size) {
    // The transport's handles are opened for overlapped I/O, so the write takes an OVERLAPPED
    // and waits for it (on a handle opened for synchronous I/O it completes at once).
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        return -1;
    }
    DWORD written = 0;
    BOOL done = ::WriteFile(handle, data, static_cast<DWORD>(size), nullptr, &overlapped);
    if (done || ::GetLastError() == ERROR_IO_PENDING) {
        done = ::GetOverlappedResult(handle, &overlapped, &written, TRUE);
    }
    ::CloseHandle(overlapped.hEvent);
    return done ? static_cast<long>(written) : -1;
}

#else

NativeHandle nativeOf(const XRW::XRWHandle& handle) {
    return handle.descriptor();
}

bool makeNativePipe(NativeHandle ends[2]) {
    // Plain pipe() sets no FD_CLOEXEC, so both ends start out inheritable.
    return ::pipe(ends) == 0;
}

void closeNative(NativeHandle handle) {
    ::close(handle);
}

bool nativeIsOpen(NativeHandle handle) {
    return ::fcntl(handle, F_GETFD) != -1;
}

bool nativeIsInheritable(NativeHandle handle) {
    int flags = ::fcntl(handle, F_GETFD);
    // -1 is ruled out first, so a closed descriptor counts as not inheritable.
    return flags != -1 && (flags & FD_CLOEXEC) == 0;
}

bool nativeHasPendingBytes(NativeHandle handle) {
    char byte = 0;
    // End of stream gives 0 and an empty socket -1, so both report false.
    return ::recv(handle, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
}

long nativeRead(NativeHandle handle, void* data, std::size_t size) {
    return static_cast<long>(::recv(handle, data, size, 0));
}

long nativeWrite(NativeHandle handle, const void* data, std::size_t size) {
    // With MSG_NOSIGNAL a vanished peer shows as -1 with EPIPE.
    return static_cast<long>(::send(handle, data, size, MSG_NOSIGNAL));
}

#endif

} // namespace XRWTest
