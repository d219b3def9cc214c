// SPDX-License-Identifier: Apache-2.0
#include "tests/modules/disk/DiskTestSupport.h"

#include "modules/disk/XRWDiskSink.h"
#include "modules/disk/XRWDiskSource.h"
#include "tests/fs/FsTestSupport.h"
#include "tests/support/HaulProcess.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace XRWTest {

namespace {

// Tries a fixed list of system directories in order and returns the first executable match, or an
// empty string. PATH is not consulted, so tools in the sbin directories are found even when the
// caller's PATH lacks them.
std::string findOnPath(const std::string& name) {
    for (const char* directory :
         {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string candidate = std::string(directory) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

} // namespace

std::string qemuMissing() {
    for (const char* tool : {"qemu-img", "qemu-nbd", "qemu-io"}) {
        if (findOnPath(tool).empty()) {
            return std::string(tool) + " is not installed (Debian qemu-utils)";
        }
    }
    return std::string();
}

// An empty `argv` throws from at(0). A tool that is not found yields 127, the shell's code for an
// unknown command, so callers that test only for non-zero treat it as a failure.
int runTool(const std::vector<std::string>& argv, std::string* output) {
    std::vector<std::string> resolved(argv);
    std::string path = findOnPath(argv.at(0));
    if (path.empty()) {
        if (output) {
            *output = argv[0] + " is not installed";
        }
        return 127;
    }
    resolved[0] = path;
    ProcessOptions options;
    // Merging the streams puts the tool's own error text into `output`, which callers append to
    // their failure messages.
    options.stderrToStdout = true;
    ProcessResult result = runProcess(resolved, options);
    if (output) {
        *output = result.out;
    }
    return result.exitCode;
}

std::string makeImage(const std::string& path, const std::string& format, const std::string& size,
                      const std::vector<std::string>& writes) {
    std::string output;
    if (runTool({"qemu-img", "create", "-q", "-f", format, path, size}, &output) != 0) {
        return "qemu-img create: " + output;
    }
    // Each command gets its own qemu-io process, in order. The first failure ends the loop and
    // leaves the image with the earlier writes applied.
    for (const std::string& write : writes) {
        if (runTool({"qemu-io", "-f", format, "-c", write, path}, &output) != 0) {
            return "qemu-io " + write + ": " + output;
        }
    }
    return std::string();
}

int compareImages(const std::string& a, const std::string& formatA, const std::string& b,
                  const std::string& formatB, std::string* output) {
    // Lower-case -f belongs to the first image and -F to the second. A non-zero result need not
    // mean different contents: runTool also returns 127 when qemu-img is absent.
    return runTool({"qemu-img", "compare", "-f", formatA, "-F", formatB, a, b}, output);
}

// Scans /proc once, so the result is a snapshot. A child that has ended but was not reaped keeps
// its entry there and is still counted.
std::vector<int> qemuChildren() {
    std::vector<int> found;
    const int self = static_cast<int>(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return found;
    }
    while (struct dirent* entry = ::readdir(proc)) {
        // Names that are not numbers, such as "self" or "meminfo", convert to 0 and are skipped.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        // A process can end between the directory read and this one; its entry is then passed
        // over.
        if (!std::getline(stat, line)) {
            continue;
        }
        // The name may itself hold spaces or parentheses, hence the first '(' and the last ')'.
        // From "812 (qemu-nbd) S 640 ..." the name is "qemu-nbd", and the text from close + 2
        // gives state "S" and parent 640.
        const std::size_t open = line.find('(');
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == self && name.compare(0, 4, "qemu") == 0) {
            found.push_back(pid);
        }
    }
    ::closedir(proc);
    return found;
}

// Does not throw for a failed step: it leaves m_device empty, which made() reports, and puts the
// reason in m_why.
LoopDevice::LoopDevice(const std::string& directory, const std::string& name, std::uint64_t size)
    : m_backing(directory + "/" + name) {
    if (::geteuid() != 0) {
        m_why = "loop devices need root";
        return;
    }
    int fd = ::open(m_backing.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        m_why = "cannot make the loop device's file";
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    ::close(fd);
    std::string output;
    // --show prints the chosen device's path, which is read back below; --partscan makes the
    // kernel expose the partitions that partition() names.
    if (runTool({"losetup", "--find", "--show", "--partscan", m_backing}, &output) != 0) {
        m_why = "losetup cannot attach a loop device here: " + output;
        return;
    }
    // The trailing newline must go, since partition() appends to this text: "/dev/loop7\n" becomes
    // "/dev/loop7", and partition 2 is then "/dev/loop7p2".
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
        output.pop_back();
    }
    m_device = output;
}

// Detaches before removing the file. The removal is also tried when nothing was attached, so a
// file left by a constructor that failed at losetup goes too.
LoopDevice::~LoopDevice() {
    if (!m_device.empty()) {
        runTool({"losetup", "--detach", m_device});
    }
    ::unlink(m_backing.c_str());
}

std::string fillWithFileSystems(const LoopDevice& device) {
    for (const char* tool : {"sfdisk", "mkfs.ext4", "mkfs.vfat", "partx"}) {
        if (findOnPath(tool).empty()) {
            return std::string("skip: ") + tool + " is not installed";
        }
    }
    ProcessOptions options;
    // The first partition takes 20 MiB; the second leaves start and size empty and so gets the
    // remaining space. The device must therefore be larger than 20 MiB.
    options.stdinData = "label: dos\n,20M,L\n,,c\n";
    options.stdinFromPipe = true;
    options.stderrToStdout = true;
    ProcessResult partitioned =
        runProcess({findOnPath("sfdisk"), "--quiet", "--wipe", "always", device.device()}, options);
    if (partitioned.exitCode != 0) {
        return "sfdisk: " + partitioned.out;
    }
    std::string output;
    // The exit code is ignored because the wait below decides: device nodes can appear late, so it
    // polls for the second partition up to 100 times, 20 ms apart, about two seconds.
    runTool({"partx", "--update", device.device()}, &output);
    struct stat status;
    for (int attempt = 0; attempt < 100 && ::stat(device.partition(2).c_str(), &status) != 0;
         ++attempt) {
        ::usleep(20000);
    }
    if (::stat(device.partition(2).c_str(), &status) != 0) {
        return "skip: the loop device's partitions do not appear (" + device.partition(2) + ")";
    }
    if (runTool({"mkfs.ext4", "-q", "-F", device.partition(1)}, &output) != 0) {
        return "mkfs.ext4: " + output;
    }
    if (runTool({"mkfs.vfat", device.partition(2)}, &output) != 0) {
        return "mkfs.vfat: " + output;
    }
    // Mounting happens in a child because unshare changes the calling process's namespace. Making
    // "/" recursively private keeps these mounts from propagating back to the host.
    ChildOutcome filled = runInChild([&device](const std::function<void()>&) -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "skip: cannot make a private mount namespace";
        }
        const char* types[] = {"ext4", "vfat"};
        for (int number = 1; number <= 2; ++number) {
            // mkdtemp writes the generated name into this array, so each pass needs a fresh,
            // writable template.
            char point[] = "/tmp/xrw-disk-mount-XXXXXX";
            if (!::mkdtemp(point)) {
                return "cannot make a mount point";
            }
            if (::mount(device.partition(number).c_str(), point, types[number - 1], 0, nullptr) !=
                0) {
                // Saved first, because rmdir may overwrite errno before it is tested and reported.
                const int error = errno;
                ::rmdir(point);
                if (number == 2 && error == ENODEV) {
                    // A kernel without vfat: the file system mkfs.vfat made stays empty.
                    continue;
                }
                return std::string("skip: cannot mount ") + types[number - 1] + ": " +
                       std::strerror(error);
            }
            writeFile(std::string(point) + "/hello.txt",
                      "hello from partition " + std::to_string(number) + "\n");
            writeFile(std::string(point) + "/pattern.bin", patternBytes(3 << 20, number));
            ::umount(point);
            ::rmdir(point);
        }
        return "";
    });
    return filled.message;
}

// Nothing after "source open:" or "sink open:" means that side opened successfully.
std::string DiskRun::describe() const {
    return "source open: " + sourceOpen + "; sink open: " + sinkOpen + "; " + stream.describe();
}

DiskRun runDisk(const XRW::XRWDiskSourceOptions& sourceOptions,
                const XRW::XRWDiskSinkOptions& sinkOptions,
                boost::intrusive_ptr<XRW::XRWCancellation> cancellation,
                std::function<void(std::uint64_t, std::uint64_t)> onSinkProgress) {
    // The default argument is a null pointer, while both open calls dereference the token.
    if (!cancellation) {
        cancellation.reset(new XRW::XRWCancellation());
    }
    DiskRun run;
    XRW::XRWDiskSource source;
    XRW::XRWDiskSink sink;
    XRW::XRWStatus status = source.open(sourceOptions, *cancellation);
    // An empty sourceOpen means success to DiskRun::ok(), so a failure without text must be given
    // some. The sink is still opened after a source failure, so one run can report both errors.
    if (!status.ok()) {
        run.sourceOpen = status.text().empty() ? "failed without a reason" : status.text();
    }
    status = sink.open(sinkOptions, *cancellation);
    if (!status.ok()) {
        run.sinkOpen = status.text().empty() ? "failed without a reason" : status.text();
    }
    // With either side unopened, nothing is streamed, `expected` stays 0 and both result maps stay
    // empty.
    if (run.sourceOpen.empty() && run.sinkOpen.empty()) {
        run.expected = source.expectedSize();
        run.stream = runStreamPair(source, sink, cancellation, onSinkProgress);
        source.results(run.sourceResults);
        sink.results(run.sinkResults);
    }
    // Reached on both paths, even after a failed open, and only after the results were collected.
    sink.close();
    source.close();
    return run;
}

XRW::XRWDiskSourceOptions imageSource(const std::string& path, const std::string& format) {
    XRW::XRWDiskSourceOptions options;
    options.m_kind = XRW::XRWDiskSourceOptions::Kind::Image;
    options.m_path = path;
    options.m_format = format;
    return options;
}

// Sets no format, unlike imageSource; m_format keeps its default.
XRW::XRWDiskSourceOptions deviceSource(const std::string& path) {
    XRW::XRWDiskSourceOptions options;
    options.m_kind = XRW::XRWDiskSourceOptions::Kind::Device;
    options.m_path = path;
    return options;
}

XRW::XRWDiskSinkOptions imageSink(const std::string& path, const std::string& format) {
    XRW::XRWDiskSinkOptions options;
    options.m_kind = XRW::XRWDiskSinkOptions::Kind::Image;
    options.m_path = path;
    options.m_format = format;
    return options;
}

XRW::XRWDiskSinkOptions deviceSink(const std::string& path) {
    XRW::XRWDiskSinkOptions options;
    options.m_kind = XRW::XRWDiskSinkOptions::Kind::Device;
    options.m_path = path;
    return options;
}

} // namespace XRWTest
