// SPDX-License-Identifier: Apache-2.0
// The pipe transport's primitives on Windows, over the two ends of a uniquely named duplex
// pipe.
#include "xrw/runtime/XRWBufferedPipePrototype.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWIOPipePrototype.h"
#include "xrw/runtime/XRWPipePrototype.h"
#include "xrw/runtime/internal/XRWPipeIO.h"
#include "xrw/runtime/internal/XRWWindowsErrorText.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <windows.h>

namespace XRW {

namespace {

// The size of each direction's buffer in the pipe: about 1 MiB may be in flight each way,
// as through the Linux socket pair once it carries bulk data, so that a writer runs ahead
// of its reader by a few blocks of a buffered channel end. (A buffer is a quota, charged as
// bytes wait in it, not memory taken when the pipe is made.)
constexpr DWORD pipeBufferSize = 1024 * 1024;

// Runs one ReadFile (into `readInto`) or WriteFile (from `writeFrom`) and waits for it. The
// handles are opened for overlapped I/O so that one thread may read while another writes
// through the same duplex handle (a handle opened for synchronous I/O runs one transfer at a
// time); to the caller the transfer blocks all the same. Returns the byte count, or -1 with
// the reason in GetLastError().
long transfer(HANDLE handle, char* readInto, const char* writeFrom, DWORD size) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        return -1;
    }
    BOOL done = readInto != nullptr ? ::ReadFile(handle, readInto, size, nullptr, &overlapped)
                                    : ::WriteFile(handle, writeFrom, size, nullptr, &overlapped);
    DWORD count = 0;
    if (done || ::GetLastError() == ERROR_IO_PENDING) {
        done = ::GetOverlappedResult(handle, &overlapped, &count, TRUE);
    }
    DWORD error = ::GetLastError();
    ::CloseHandle(overlapped.hEvent);
    ::SetLastError(error);
    return done ? static_cast<long>(count) : -1;
}

// The errors with which a read reports that nothing more will arrive: the other end has
// been closed, or the handle is the writing end of a one-way pair (which reads end of
// stream, as the write-only end of a one-way socket pair does on Linux).
bool isEndOfStream(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
           error == ERROR_HANDLE_EOF || error == ERROR_ACCESS_DENIED;
}

// Reads up to `size` bytes: the count, 0 when the other end has closed, -1 on failure.
long receiveSome(HANDLE handle, char* data, DWORD size) {
    if (size == 0) {
        return 0;
    }
    long got = transfer(handle, data, nullptr, size);
    if (got < 0 && isEndOfStream(::GetLastError())) {
        return 0;
    }
    return got;
}

// Writes up to `size` bytes: the count, or -1 on failure (the other end closed included).
// Nothing is written for a size of 0: on a pipe an empty write would reach the reader as
// a read of 0 bytes, which means end of stream.
long sendSome(HANDLE handle, const char* data, DWORD size) {
    if (size == 0) {
        return 0;
    }
    return transfer(handle, nullptr, data, size);
}

// A name no other pipe on the machine has, and that others cannot easily guess ahead: the
// process, a count, and a value drawn once per process from the high-resolution clock and
// where the system placed this thread's stack. (No random device: it would keep a handle
// open for the rest of the process.) A name taken already is refused by
// FILE_FLAG_FIRST_PIPE_INSTANCE, and a stranger that connects first makes createPipes fail:
// it never gets a pipe of ours.
std::string uniquePipeName() {
    static const unsigned long long salt = [] {
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        int onStack = 0;
        unsigned long long value = static_cast<unsigned long long>(now.QuadPart);
        value ^= static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&onStack)) << 20;
        value ^= static_cast<unsigned long long>(::GetCurrentThreadId()) << 44;
        return value * 0x9E3779B97F4A7C15ull;
    }();
    static std::atomic<unsigned long> counter{0};
    char name[96];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\XRWPipe-%lu-%lu-%016llx",
                  static_cast<unsigned long>(::GetCurrentProcessId()), counter.fetch_add(1), salt);
    return name;
}

} // namespace

namespace pipeio {

long receiveSome(const XRWHandle& handle, char* data, std::size_t size) {
    return XRW::receiveSome(handle.getHandle(), data, static_cast<DWORD>(size));
}

long sendSome(const XRWHandle& handle, const char* data, std::size_t size) {
    return XRW::sendSome(handle.getHandle(), data, static_cast<DWORD>(size));
}

// Each direction's buffer is sized when the pipe is made (pipeBufferSize).
void widenSendBuffer(const XRWHandle&) {}

std::string lastErrorText() {
    return windowsErrorText(::GetLastError());
}

} // namespace pipeio

int XRWIOPipePrototype::createPipes(std::shared_ptr<XRWHandle>& h1, std::shared_ptr<XRWHandle>& h2,
                                    bool duplex, bool inheritable) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = inheritable ? TRUE : FALSE;

    // The server end is made first; FILE_FLAG_FIRST_PIPE_INSTANCE refuses a name that is
    // already in use, in which case the next name is tried.
    // Each handle is owned from the moment it exists, so that every later failure (making a
    // holder may throw bad_alloc) closes what exists.
    std::string name;
    XRWHandle server(INVALID_HANDLE_VALUE);
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 8 && !server.valid(); ++attempt) {
        name = uniquePipeName();
        server = XRWHandle(::CreateNamedPipeA(
            name.c_str(),
            (duplex ? PIPE_ACCESS_DUPLEX : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
            pipeBufferSize, pipeBufferSize, 0, &attributes));
        if (!server.valid()) {
            error = ::GetLastError();
            if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY) {
                break;
            }
        }
    }
    if (!server.valid()) {
        setErrorMessage("Can't create a pipe pair: %s", windowsErrorText(error).c_str());
        return -1;
    }
    auto first = std::make_shared<XRWHandle>(std::move(server));

    XRWHandle client(::CreateFileA(name.c_str(),
                                   duplex ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ, 0,
                                   &attributes, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!client.valid()) {
        setErrorMessage("Can't create a pipe pair: %s", windowsErrorText(::GetLastError()).c_str());
        return -1;
    }
    auto second = std::make_shared<XRWHandle>(std::move(client));

    // The client is connected already, which ConnectNamedPipe reports as ERROR_PIPE_CONNECTED.
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        setErrorMessage("Can't create a pipe pair: %s", windowsErrorText(::GetLastError()).c_str());
        return -1;
    }
    HANDLE serverEnd = first->getHandle();
    BOOL connected = ::ConnectNamedPipe(serverEnd, &overlapped);
    error = connected ? ERROR_SUCCESS : ::GetLastError();
    if (error == ERROR_IO_PENDING) {
        DWORD unused = 0;
        error = ::GetOverlappedResult(serverEnd, &overlapped, &unused, TRUE) ? ERROR_SUCCESS
                                                                             : ::GetLastError();
    }
    ::CloseHandle(overlapped.hEvent);
    if (error != ERROR_SUCCESS && error != ERROR_PIPE_CONNECTED) {
        setErrorMessage("Can't create a pipe pair: %s", windowsErrorText(error).c_str());
        return -1;
    }
    h1 = std::move(first);
    h2 = std::move(second);
    return 0;
}

} // namespace XRW
