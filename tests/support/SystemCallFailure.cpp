// SPDX-License-Identifier: Apache-2.0
#include "tests/support/SystemCallFailure.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <thread>

namespace XRWTest {

std::string withSystemCallsFailing(const std::vector<long>& calls, int error,
                                   const std::function<void()>& work) {
    std::string refused;
    std::thread thread([&] {
        // Load the call number; for each listed call, a match returns the error; else allow.
        std::vector<struct sock_filter> code;
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
        for (long call : calls) {
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
            code.push_back(
                BPF_STMT(BPF_RET | BPF_K,
                         SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
        }
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        struct sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            refused = std::string("cannot install a seccomp filter: ") + std::strerror(errno);
            return;
        }
        work();
    });
    thread.join();
    return refused;
}

} // namespace XRWTest
