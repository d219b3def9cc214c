// SPDX-License-Identifier: Apache-2.0
#include "xrw/fs/XRWCleanupRegistry.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace XRW {

namespace {

// A slot's word holds a generation (bits 8 and up) and a state (low byte). The generation
// grows on every add(), so an id held by a caller never names a later entry of its slot.
enum State : std::uint64_t { Free = 0, Claiming = 1, Ready = 2, Busy = 3 };

// The plain fields belong to the thread that moved `word` to Claiming or Busy. Nothing else guards
// them, so code that has not made such a move must not touch them.
struct Slot {
    std::atomic<std::uint64_t> word{0};
    int directoryFd = -1;
    XRWCleanupRegistry::Kind kind = XRWCleanupRegistry::Kind::File;
    char name[XRWCleanupRegistry::m_nameMax];
};

// A signal handler may interrupt a thread in the middle of an atomic operation. If that operation
// held a hidden lock, the handler would wait forever for a thread that cannot run.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the registry's removal runs in signal handlers and needs lock-free atomics");

// A zero word means Free with generation 0, so the first add() to slot 0 uses generation 1 and
// returns id 256.
Slot slots[XRWCleanupRegistry::m_capacity];

// With 22 bits of generation and 256 slots, the largest id is 4194303 * 256 + 255 = 1073741823,
// which still fits a positive int. Negative results therefore stay free for errno values.
constexpr std::uint64_t generationMask = (std::uint64_t(1) << 22) - 1;

std::uint64_t stateOf(std::uint64_t word) {
    return word & 0xff;
}
std::uint64_t generationOf(std::uint64_t word) {
    return word >> 8;
}
std::uint64_t makeWord(std::uint64_t generation, std::uint64_t state) {
    return (generation << 8) | state;
}

// Slot 5 at generation 3 gives 3 * 256 + 5 = 773. forget() reverses this: 773 % 256 is slot 5 and
// 773 / 256 is generation 3.
int idOf(int slot, std::uint64_t generation) {
    return static_cast<int>((generation & generationMask) * XRWCleanupRegistry::m_capacity) + slot;
}

// Sleeps one millisecond, or less if a signal interrupts it, so callers must check their condition
// again afterwards.
void pause() noexcept {
    struct timespec delay = {0, 1000000};
    ::nanosleep(&delay, nullptr);
}

void removeEntry(Slot& slot) noexcept {
    if (slot.kind == XRWCleanupRegistry::Kind::File) {
        ::unlinkat(slot.directoryFd, slot.name, 0);
    } else {
        XRWCleanupRegistry::removeTree(slot.directoryFd, slot.name,
                                       slot.kind == XRWCleanupRegistry::Kind::Contents);
    }
}

// The layout of the records that getdents64 writes. `d_name` is declared with one byte but runs on
// to its terminating null, so the step to the next record is `d_reclen`, not the size of this
// struct.
struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

int XRWCleanupRegistry::add(int directoryFd, const char* name, Kind kind) noexcept {
    // The name must be a single component inside the directory. "." and ".." are refused as well,
    // because removing them would reach the directory itself or its parent.
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
        isDotOrDotDot(name)) {
        return -EINVAL;
    }
    std::size_t length = std::strlen(name);
    // The terminating null needs a byte too, so the longest accepted name has 255 characters.
    if (length >= m_nameMax) {
        return -ENAMETOOLONG;
    }
    // The duplicate is numbered 3 or higher, so it cannot land on a closed standard stream, and it
    // is closed on exec. It is made before a slot is claimed, so a failure here leaves no slot to
    // undo.
    int duplicate = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 3);
    if (duplicate < 0) {
        return -errno;
    }
    for (int index = 0; index < m_capacity; ++index) {
        Slot& slot = slots[index];
        std::uint64_t word = slot.word.load(std::memory_order_acquire);
        if (stateOf(word) != Free) {
            continue;
        }
        // The Free word still carries the generation of its last entry. Adding one makes ids of
        // that entry stop matching before the new fields are written.
        std::uint64_t generation = (generationOf(word) + 1) & generationMask;
        // A failed exchange means another thread took this slot after the load, so the search
        // moves on to the next one. While the state is Claiming, removeAll() passes over the
        // half-written fields.
        if (!slot.word.compare_exchange_strong(word, makeWord(generation, Claiming),
                                               std::memory_order_acq_rel)) {
            continue;
        }
        slot.directoryFd = duplicate;
        slot.kind = kind;
        std::memcpy(slot.name, name, length + 1);
        // The release store publishes the descriptor, kind and name. A thread that sees Ready with
        // an acquire operation also sees those fields complete, so this store has to come after
        // them.
        slot.word.store(makeWord(generation, Ready), std::memory_order_release);
        return idOf(index, generation);
    }
    ::close(duplicate);
    return -ENOSPC;
}

void XRWCleanupRegistry::forget(int id) noexcept {
    if (id < 0) {
        return;
    }
    Slot& slot = slots[id % m_capacity];
    const std::uint64_t generation = static_cast<std::uint64_t>(id / m_capacity);
    // A removeAll() in another thread holds the slot only while it removes the entry; wait
    // for it (bounded: a removal that takes longer than ten seconds is left to finish alone).
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::uint64_t word = slot.word.load(std::memory_order_acquire);
        // Another generation means the slot was reused, and Free means the entry is already gone.
        // Either way there is nothing to do, so forgetting an id after removeAll() has handled it,
        // or twice, is harmless.
        if (generationOf(word) != generation || stateOf(word) == Free) {
            return;
        }
        // Moving to Busy first gives this thread sole use of the descriptor, so a concurrent
        // removeAll() can neither use it while it is being closed nor close it a second time.
        if (stateOf(word) == Ready &&
            slot.word.compare_exchange_strong(word, makeWord(generation, Busy),
                                              std::memory_order_acq_rel)) {
            ::close(slot.directoryFd);
            slot.directoryFd = -1;
            // The generation is kept so that the next add() can count on from it. Once this store
            // is visible another thread may claim the slot, so the fields must not be touched
            // after it.
            slot.word.store(makeWord(generation, Free), std::memory_order_release);
            return;
        }
        pause();
    }
}

int XRWCleanupRegistry::removeAll() noexcept {
    int removed = 0;
    for (Slot& slot : slots) {
        std::uint64_t word = slot.word.load(std::memory_order_acquire);
        // Claiming entries are not complete yet, and Busy ones are in the hands of another call,
        // possibly the very code this signal handler interrupted. Waiting for them here could
        // deadlock, so they are skipped.
        if (stateOf(word) != Ready) {
            continue;
        }
        const std::uint64_t generation = generationOf(word);
        // When two calls run at once, one of them wins each entry and the other goes on, so a name
        // is not unlinked twice and its descriptor is closed once.
        if (!slot.word.compare_exchange_strong(word, makeWord(generation, Busy),
                                               std::memory_order_acq_rel)) {
            continue;
        }
        removeEntry(slot);
        ::close(slot.directoryFd);
        slot.directoryFd = -1;
        slot.word.store(makeWord(generation, Free), std::memory_order_release);
        ++removed;
    }
    return removed;
}

int XRWCleanupRegistry::size() noexcept {
    int count = 0;
    // Entries in Claiming or Busy are not counted, and other threads may change slots already
    // passed, so the result is a snapshot.
    for (Slot& slot : slots) {
        if (stateOf(slot.word.load(std::memory_order_acquire)) == Ready) {
            ++count;
        }
    }
    return count;
}

namespace {

// One removal of a tree, depth-first with a fixed stack of directory descriptors and nothing
// allocated, so that it may run in a signal handler. A directory that could not be emptied is
// remembered by inode so the rescans of its parent skip it.
class TreeRemoval {
public:
    explicit TreeRemoval(int top, dev_t device) noexcept
        : m_device(device) {
        m_stack[0] = top;
        m_depth = 1;
    }

    // Empties the top directory as far as it can; the first error, or 0.
    int run() noexcept {
        // Bounded: every round reads one buffer of entries.
        for (long round = 0; round < 1000000L && m_depth > 0 && !m_giveUp; ++round) {
            const int current = m_stack[m_depth - 1];
            const long got = ::syscall(SYS_getdents64, current, m_buffer, sizeof m_buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                if (got < 0) {
                    note(errno);
                }
                leaveDirectory(current);
                continue;
            }
            bool descended = false;
            for (long offset = 0; offset < got && !descended && !m_giveUp;) {
                const LinuxDirent64* entry =
                    reinterpret_cast<const LinuxDirent64*>(m_buffer + offset);
                offset += entry->d_reclen;
                if (!isDotOrDotDot(entry->d_name) && !isStuck(entry->d_ino)) {
                    descended = removeEntry(current, *entry);
                }
            }
        }
        while (m_depth > 0) {
            ::close(m_stack[--m_depth]);
        }
        return m_firstError;
    }

private:
    static constexpr int maxDepth = 64;
    static constexpr int maxStuck = 32;

    void note(int error) noexcept {
        if (m_firstError == 0) {
            m_firstError = error;
        }
    }

    bool isStuck(std::uint64_t inode) const noexcept {
        for (int i = 0; i < m_stuckCount; ++i) {
            if (m_stuck[i] == inode) {
                return true;
            }
        }
        return false;
    }

    void remember(std::uint64_t inode) noexcept {
        if (m_stuckCount < maxStuck) {
            m_stuck[m_stuckCount++] = inode;
        } else {
            m_giveUp = true; // too many entries that cannot be removed
        }
    }

    // `current` is read to its end. When something in it could not be removed, it cannot
    // be removed either: it is remembered so the parent's rescan skips it instead of
    // entering it again. The parent is then read again: the child just emptied goes on that
    // pass.
    void leaveDirectory(int current) noexcept {
        if (m_failedBelow[m_depth - 1] && m_depth > 1) {
            struct stat status;
            if (::fstat(current, &status) == 0) {
                remember(status.st_ino);
            } else {
                m_giveUp = true;
            }
            m_failedBelow[m_depth - 2] = true;
        }
        m_failedBelow[m_depth - 1] = false;
        ::close(current);
        --m_depth;
        if (m_depth > 0) {
            ::lseek(m_stack[m_depth - 1], 0, SEEK_SET);
        }
    }

    // Removes one entry of `current`, or enters it when it is a directory that is not empty
    // (true: the walk goes on in it). An entry that cannot go is remembered.
    bool removeEntry(int current, const LinuxDirent64& entry) noexcept {
        if (::unlinkat(current, entry.d_name, 0) == 0) {
            return false;
        }
        int error = errno;
        if (error == EISDIR || error == EPERM) {
            if (::unlinkat(current, entry.d_name, AT_REMOVEDIR) == 0) {
                return false;
            }
            error = errno;
            if ((error == ENOTEMPTY || error == EEXIST) && m_depth < maxDepth) {
                const int child = ::openat(current, entry.d_name,
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                struct stat childStatus;
                if (child >= 0 && ::fstat(child, &childStatus) == 0 &&
                    childStatus.st_dev == m_device) {
                    m_stack[m_depth++] = child;
                    return true;
                }
                error = child >= 0 ? EXDEV : errno;
                if (child >= 0) {
                    ::close(child);
                }
            }
        }
        if (error != ENOENT) {
            note(error);
            m_failedBelow[m_depth - 1] = true;
            remember(entry.d_ino);
        }
        return false;
    }

    const dev_t m_device;
    int m_stack[maxDepth];
    int m_depth = 0;
    std::uint64_t m_stuck[maxStuck];
    int m_stuckCount = 0;
    bool m_failedBelow[maxDepth] = {};
    bool m_giveUp = false;
    int m_firstError = 0;
    alignas(8) char m_buffer[2048];
};

} // namespace

int XRWCleanupRegistry::removeTree(int directoryFd, const char* name, bool keepTop) noexcept {
    const int top = ::openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) {
        const int error = errno;
        if (error == ENOTDIR || error == ELOOP) {
            // Not a directory (any more): remove the entry itself, never what it points to.
            return ::unlinkat(directoryFd, name, 0) == 0 ? 0 : errno;
        }
        return error == ENOENT ? 0 : error;
    }
    struct stat topStatus;
    if (::fstat(top, &topStatus) != 0) {
        const int error = errno;
        ::close(top);
        return error;
    }
    TreeRemoval removal(top, topStatus.st_dev);
    int firstError = removal.run();
    if (!keepTop && ::unlinkat(directoryFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT &&
        firstError == 0) {
        firstError = errno;
    }
    return firstError;
}

} // namespace XRW
