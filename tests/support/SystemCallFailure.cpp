// SPDX-License-Identifier: Apache-2.0
#include "tests/support/SystemCallFailure.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <thread>
#include <utility>

namespace XRWTest {

namespace {

// Runs `work` on a new thread under the filter `code`; "" or why it could not be installed.
std::string underFilter(std::vector<struct sock_filter> code, const std::function<void()>& work) {
    std::string refused;
    // A seccomp filter cannot be taken off a thread again, so it goes on a thread that ends with
    // the work.
    std::thread thread([&] {
        struct sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
        // Without no_new_privs the kernel refuses a filter from a process that lacks
        // CAP_SYS_ADMIN, so this call must come first.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            refused = std::string("cannot install a seccomp filter: ") + std::strerror(errno);
            return;
        }
        // An exception that leaves work would end the process through std::terminate, because
        // nothing on this thread catches it.
        work();
    });
    // The thread writes refused through a reference, so it may be read only after the join.
    thread.join();
    return refused;
}

struct sock_filter failWith(int error) {
    return BPF_STMT(BPF_RET | BPF_K,
                    SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
}

} // namespace

std::string withSystemCallsFailing(const std::vector<long>& calls, int error,
                                   const std::function<void()>& work) {
    // Load the call number; for each listed call, a match returns the error; else allow.
    std::vector<struct sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    for (long call : calls) {
        // A match falls through to the return that follows, and a mismatch skips that one
        // instruction. Two calls thus give six instructions: load, test, return, test, return,
        // allow.
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        code.push_back(failWith(error));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return underFilter(std::move(code), work);
}

std::string withSystemCallFailingFor(long call, unsigned argument, unsigned value, int error,
                                     const std::function<void()>& work) {
    // The low half of a 64-bit argument (little-endian).
    const unsigned offset =
        static_cast<unsigned>(offsetof(struct seccomp_data, args)) + argument * 8;
    // The offsets count from the next instruction: a wrong call number at index 1 skips 3 and
    // lands on the allow at index 5, and a wrong argument at index 3 skips 1 to the same place.
    // The number must be tested first, since the second load overwrites it.
    std::vector<struct sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1),
        failWith(error),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return underFilter(std::move(code), work);
}

} // namespace XRWTest
