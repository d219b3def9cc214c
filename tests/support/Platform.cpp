#include "tests/support/Platform.h"

#if defined(_WIN32)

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

} // namespace

int openHandleCount() {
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
