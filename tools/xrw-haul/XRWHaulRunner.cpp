// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWHaulRunner.h"

#include "modules/file/XRWFileHaulSchemas.h"
#include "tools/xrw-haul/XRWExitStatus.h"
#include "tools/xrw-haul/XRWHaulRunnerHandler.h"
#include "tools/xrw-haul/XRWHaulWatchdog.h"
#include "tools/xrw-haul/XRWProgressBar.h"
#include "tools/xrw-haul/XRWProgressJsonLines.h"
#include "tools/xrw-haul/XRWStandardDescriptors.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/module/XRWModuleCatalog.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/module/XRWParameterType.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace XRW {

namespace {

// Carries out the runner's commands: copy a path, run a haul of any kind with KEY=VALUE records,
// or list and describe what is registered. Copy and run each fill a plan through steps that return
// m_goOn or the exit status to end with. The finished plan goes to execute, which starts the haul
// under a watchdog, and then to a step that merges the haul's results and hands them to report for
// the messages, the summary and the final status. Controls come from the registries, and the
// module search path is loaded at most once, when something needs it.
int writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        // A signal that arrives before any byte is taken makes write fail with EINTR; nothing was
        // written, so the same rest is tried again.
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            return errno;
        }
        // A pipe may take only part of the text: after 3 of 10 bytes, the next write starts at
        // offset 3 with 7 bytes left.
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

// The result of the write is dropped, so a standard error that can't be written does not change
// the exit status a command ends with.
void say(const std::string& text) {
    writeAll(STDERR_FILENO, "xrw-haul: " + text + "\n");
}

// Output that a user or a program reads (listing, summary): a failed write is the
// command's failure, as for cp and cat.
int writeOutput(int fd, const std::string& text) {
    const int error = writeAll(fd, text);
    if (error != 0) {
        say(std::string("cannot write ") +
            (fd == STDOUT_FILENO ? "standard output" : "standard error") + ": " +
            std::strerror(error));
        return XRWExitHaulFailed;
    }
    return XRWExitSuccess;
}

// Returns the status it stands for, so a caller can print the reason and leave in one statement.
int usageError(const std::string& reason) {
    writeAll(STDERR_FILENO,
             "xrw-haul: " + reason + "\nTry 'xrw-haul --help' for more information.\n");
    return XRWExitUsage;
}

// A usage error, or another failure said as it is.
int refusal(const std::string& reason, int status) {
    if (status == XRWExitUsage) {
        return usageError(reason);
    }
    say(reason);
    return status;
}

std::string kindNames() {
    std::string names;
    for (XRWHaulKind kind : allHaulKinds()) {
        names += std::string(names.empty() ? "" : ", ") + toString(kind);
    }
    return names;
}

// stat follows symbolic links, so a link to a directory counts as one. A path that can't be
// examined counts as no directory.
bool isDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether what `path` names can be read back after the haul wrote it: a regular file, or a
// path that does not exist yet (it becomes one).
bool canBeReadBack(const std::string& path) {
    if (path == XRWFileHaulSchemas::standardStreamPath) {
        return false;
    }
    struct stat status;
    // A link to a regular file counts as that file, and a dangling link gives ENOENT and counts as
    // a path still to be made. Other failures, such as a missing search permission, give false, as
    // do devices, pipes and directories.
    return ::stat(path.c_str(), &status) != 0 ? errno == ENOENT : S_ISREG(status.st_mode);
}

// Trailing slashes go first, so "/srv/data/" gives "data" and not an empty name. The loop keeps
// the last character, so "/" stays "/" there and then gives an empty name; a name without a slash
// is returned whole.
std::string baseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::string::size_type slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A display that shows nothing (--quiet, or no terminal without --progress).
class NoProgress : public XRWProgressDisplay {
public:
    void update(std::uint64_t, std::uint64_t) override {}
    void phase(const std::string&) override {}
    void finish(bool, std::uint64_t) override {}
};

// Returns an object in every case, so execute calls the display without a null check. A standard
// error that is not free overrides even an explicit request for the bar or for JSON lines. Auto
// gives the bar only on a terminal.
std::unique_ptr<XRWProgressDisplay> makeDisplay(XRWHaulRunnerOptions::Progress progress,
                                                bool stderrFree) {
    if (stderrFree) {
        switch (progress) {
        case XRWHaulRunnerOptions::Json:
            return std::unique_ptr<XRWProgressDisplay>(new XRWProgressJsonLines(STDERR_FILENO));
        case XRWHaulRunnerOptions::Bar:
            return std::unique_ptr<XRWProgressDisplay>(new XRWProgressBar(STDERR_FILENO, true));
        case XRWHaulRunnerOptions::Auto:
            if (::isatty(STDERR_FILENO) == 1) {
                return std::unique_ptr<XRWProgressDisplay>(new XRWProgressBar(STDERR_FILENO, true));
            }
            break;
        case XRWHaulRunnerOptions::Off:
            break;
        }
    }
    return std::unique_ptr<XRWProgressDisplay>(new NoProgress());
}

// A haul that fails without a text still gets a reason: code 7 gives "the haul ended with code 7".
std::string failureText(int code, const std::string& text) {
    return text.empty() ? "the haul ended with code " + std::to_string(code) : text;
}

// Gives no entry for a name that no module descriptor declares. Such a name can still have a
// creator in the registries, so a missing entry means undeclared parameters and not a missing
// haul.
std::optional<XRWModuleCatalogEntry> catalogued(XRWHaulKind kind, XRWHaulRole role,
                                                const std::string& name) {
    return XRWModuleCatalog::instance().find(kind, role, name);
}

// An ordered_json keeps its keys in insertion order, so the order here is the order printed.
nlohmann::ordered_json moduleJson(const XRWModuleInfo& module) {
    return {{"name", module.name},
            {"version", module.version},
            {"licence", module.licence},
            {"description", module.description},
            {"library_version", module.libraryVersion},
            {"path", module.path}};
}

// "default" is there for every parameter, null when none is declared, while "choices", "minimum"
// and "maximum" appear only where they apply. A reader of the JSON has to test for those three
// keys.
nlohmann::ordered_json specJson(const XRWParameterSpec& spec) {
    nlohmann::ordered_json item = {{"name", spec.name},
                                   {"type", toString(spec.type)},
                                   {"description", spec.description},
                                   {"required", spec.required},
                                   {"default", nullptr},
                                   {"accepts", spec.accepts()}};
    if (spec.defaultValue) {
        item["default"] = *spec.defaultValue;
    }
    if (spec.type == XRWParameterType::Enumeration) {
        item["choices"] = spec.choices;
    }
    if (spec.minimum) {
        item["minimum"] = *spec.minimum;
    }
    if (spec.maximum) {
        item["maximum"] = *spec.maximum;
    }
    return item;
}

// Builds one side's record from KEY=VALUE pairs and checks it against the side's declared
// schema. Returns an empty text, or the usage error.
// A side on another host (`remote`) is taken as given: its agent checks it.
std::string buildRecord(const std::vector<std::pair<std::string, std::string>>& given,
                        const std::optional<XRWModuleCatalogEntry>& entry, const char* side,
                        const std::string& haul, XRWParameterRecord& record, bool remote = false) {
    for (const std::pair<std::string, std::string>& pair : given) {
        record.set(pair.first, pair.second);
    }
    // Leaves before the check and before the defaults, so the record holds just the given pairs.
    // copyRecords also passes true here for a haul that declares nothing, which spares its "path"
    // the refusal below.
    if (remote) {
        return std::string();
    }
    // A side that declares nothing accepts only an empty list. The first given key is named in the
    // error, so the user sees which parameter had no taker.
    if (!entry) {
        if (!given.empty()) {
            return std::string(side) + " parameter '" + given.front().first + "': " + haul +
                   " declares no " + side + " parameters";
        }
        return std::string();
    }
    std::string error;
    if (!entry->schema.validate(record, &error)) {
        return std::string(side) + " " + error;
    }
    // The defaults are filled in only after the given values passed the check, so a refused record
    // is left without them.
    record = entry->schema.withDefaults(record);
    return std::string();
}

} // namespace

XRWHaulRunner::XRWHaulRunner(const XRWHaulRunnerOptions& options, XRWSignalWatcher& signals)
    : m_options(options)
    , m_signals(signals) {}

// The body of a destructor runs before the members are destroyed, so the remote hauls go first
// here, whatever order the members are declared in.
XRWHaulRunner::~XRWHaulRunner() {
    m_remote.reset();
}

// Returns an empty text with `control` set, or the reason with `status` telling how to end. The
// status is a usage error from the start, because a refusal normally lies in the configuration;
// only a failed load of the remote hauls changes it.
std::string XRWHaulRunner::placedControl(XRWHaulKind kind, const std::string& name,
                                         const XRWHaulLocation& from, const XRWHaulLocation& to,
                                         boost::shared_ptr<XRWHaulControl>& control, int& status) {
    status = XRWExitUsage;
#if defined(XRW_HAUL_REMOTE)
    if (m_options.configFile.empty()) {
        return "a side on another host (EID:PATH) needs --config FILE with this host's EID, "
               "its TLS certificate, key and CA, and the agents' addresses";
    }
    // A side of this host is made by its local creator, which may come from the search path.
    loadSearchPath();
    // Loaded at the first need and kept by the runner. The object unregisters its agent creators
    // when it is destroyed, so it must live until the haul has ended.
    if (!m_remote) {
        std::string error;
        m_remote = XRWRemoteHauls::load(error);
        if (!m_remote) {
            // The command line may be right and the library still fail to load, so this ends with
            // status 3 instead of 2.
            status = XRWExitModuleFailed;
            return error;
        }
    }
    return m_remote->placedControl(kind, name, from, to, m_options.dataConnections, control);
#else
    (void)kind;
    (void)name;
    (void)from;
    (void)to;
    (void)control;
    return "EID:PATH: this xrw-haul was built without hauls between hosts (XRW_BUILD_AGENT)";
#endif
}

// Stops at the first module that fails, because each of these was named by the user; the ones
// before it stay loaded. loadSearchPath differs: there a failing module is only a warning.
int XRWHaulRunner::loadModules() {
    for (const std::string& path : m_options.modules) {
        XRWModuleLoadResult result = m_loader.load(path);
        if (!result) {
            say("cannot load module '" + path + "': " + result.reason);
            return XRWExitModuleFailed;
        }
        for (const std::string& warning : result.warnings) {
            say("warning: " + warning);
        }
    }
    return XRWExitSuccess;
}

// May be called from any step that needs the search path, as later calls return at once. The
// reason for each skipped module is kept, since runControl names the first one when a haul is not
// found and the JSON listing gives them all.
void XRWHaulRunner::loadSearchPath() {
    if (m_searchPathLoaded) {
        return;
    }
    // Set before the load and not after it, so the path is not tried again even when modules in it
    // failed.
    m_searchPathLoaded = true;
    for (const XRWModuleLoadResult& result : m_loader.loadAll()) {
        if (!result) {
            m_skipped.push_back(result.reason);
            say("warning: module skipped: " + result.reason);
        }
        for (const std::string& warning : result.warnings) {
            say("warning: " + warning);
        }
    }
}

boost::shared_ptr<XRWHaulControl> XRWHaulRunner::localControl(XRWHaulKind kind,
                                                              const std::string& name) {
    XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
    // The search path is loaded only when the name is not registered yet, so a haul from a
    // --module file or one already built in does not wait for other modules, nor does it print
    // their warnings.
    const std::vector<std::string> names =
        XRWHaulRegistries::localCreatorNames(kit, kind, XRWHaulRole::Control);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        loadSearchPath();
    }
    // The result may be null, and this method reports nothing about it: copyControl and runControl
    // test the control and word the error.
    return XRWHaulRegistries::control(kit, kind).getLocal(
        boost::intrusive_ptr<XRWAccessProviderPrototype>(), name);
}

// Looks up the haul named in the options, whatever control is in use. Without a catalogue entry
// the answer is a default-made value, so callers need no separate case for an undeclared haul.
XRWHaulCapabilities XRWHaulRunner::capabilities(XRWHaulKind kind) const {
    const std::optional<XRWModuleCatalogEntry> control =
        catalogued(kind, XRWHaulRole::Control, m_options.haulName);
    return control ? control->capabilities : XRWHaulCapabilities();
}

// Returns an empty text when nothing stands against the options. A timeout of 0 means that none
// was asked for, so it passes for every haul.
std::string XRWHaulRunner::unsupportedOptions(XRWHaulKind kind, const std::string& what) const {
    // A haul that does not declare it keeps deadlines would run on past one.
    if (m_options.timeoutSeconds > 0 && !capabilities(kind).deadlines) {
        return "--timeout: " + what + " does not declare that it keeps deadlines";
    }
    return std::string();
}

// Runs the haul and turns its end into an Outcome. The guards have to be in place before start is
// called: the deadline on the control, the watchdog, then the cancel handler. They are followed in
// reverse by disarmCancel, which must come before this method's locals go away.
XRWHaulRunner::Outcome
XRWHaulRunner::execute(XRWHaulKind kind, const boost::shared_ptr<XRWHaulControl>& control,
                       boost::shared_ptr<XRWConnectionInfo> sourceInfo,
                       boost::shared_ptr<XRWHaulSerializerBaseParams> sourceParams,
                       boost::shared_ptr<XRWConnectionInfo> destinationInfo,
                       boost::shared_ptr<XRWHaulSerializerBaseParams> destinationParams,
                       bool dataOnStandardOutput) {
    // Standard error that is the same file as the data on standard output gets nothing
    // while the haul runs: a log line, the bar or the summary would land inside the data.
    const bool stderrFree =
        !dataOnStandardOutput || !XRWStandardDescriptors::sameFile(STDOUT_FILENO, STDERR_FILENO);
    if (!stderrFree) {
        // The sink belongs to the whole process, so log lines from modules and from other threads
        // are dropped too until it is replaced below.
        Log.setSink([](int, const std::string&) {});
    }
    std::unique_ptr<XRWProgressDisplay> display = makeDisplay(m_options.progress, stderrFree);
    boost::intrusive_ptr<XRWHaulRunnerHandler> handler(new XRWHaulRunnerHandler(*display));
    if (m_options.timeoutSeconds > 0) {
        control->timeout(m_options.timeoutSeconds, false);
    }
    const XRWHaulCapabilities declared = capabilities(kind);
    const bool streaming = declared.deadlines;
    // A haul that does not stop within 5 s of its deadline or of a cancel is ended here,
    // after its temporaries are removed.
    XRWHaulWatchdog watchdog(m_options.timeoutSeconds, std::chrono::milliseconds(5000),
                             [](const char* what) {
                                 // _exit runs no destructors and no atexit handlers, so nothing
                                 // later would remove the temporaries; this has to come first.
                                 XRWSignalWatcher::cleanupNow();
                                 // The first letter tells the two causes apart: a text that starts
                                 // with 'c' is taken as a cancel and ends with status 4, and
                                 // another one as the deadline, with status 5. A change to the
                                 // watchdog's words must keep that letter.
                                 const bool cancel = what[0] == 'c';
                                 say(std::string("the haul did not stop within 5 s of the ") +
                                     (cancel ? "cancel" : "--timeout deadline") + "; ending it");
                                 ::_exit(cancel ? XRWExitCancelled : XRWExitTimedOut);
                             });
    // Only a haul that declares deadlines gets a handler that turns a signal into a cancel of its
    // control.
    if (streaming) {
        XRWHaulControl* running = control.get();
        // The handler holds a plain pointer to the control and a reference to the local watchdog.
        // Both are valid only until this method returns, which is why disarmCancel follows the
        // haul directly. The control is cancelled first, then the watchdog is told, so that it can
        // count the 5 s the haul has left to stop.
        m_signals.armCancel([running, &watchdog](int) {
            running->cancel();
            watchdog.cancelled();
        });
    }
    Outcome outcome;
    // The steady clock does not jump when the system time is set, so the duration and the rate
    // made from it can't turn negative.
    const std::chrono::steady_clock::time_point begin = std::chrono::steady_clock::now();
    const int result = control->async(handler, "")
                           ->start(sourceInfo, sourceParams, destinationInfo, destinationParams);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    m_signals.disarmCancel();
    // What the handler received decides. The return value of start and the error message are used
    // only when the haul ended without reporting a completion, for example because it could not
    // begin.
    if (handler->completed()) {
        outcome.code = handler->result().m_code;
        outcome.text = handler->result().m_text;
    } else {
        outcome.code = result;
        outcome.text = getErrorMessage();
    }
    // All three must hold: the haul ended with the cancel code, this control was cancelled, and a
    // signal had come. A haul that gives the same code for a reason of its own is not reported as
    // stopped by the user.
    outcome.cancelled = outcome.code == XRWCancellation::m_cancelledCode &&
                        control->getCancellation()->isCancelled() &&
                        XRWSignalWatcher::cancelSignal() != 0;
    // Without --timeout, a haul that ends with the timed-out code is an ordinary failure with
    // status 1. A cancel by signal goes before the deadline.
    outcome.timedOut = outcome.code == XRWCancellation::m_timedOutCode &&
                       m_options.timeoutSeconds > 0 && !outcome.cancelled;
    outcome.bytes = handler->lastDone();
    outcome.results = handler->results();
    // `bytes` holds a count of items when the haul counts something else; the unit travels with it
    // so that report can label the figure.
    outcome.unit = declared.progressUnit;
    // What the haul says it moved is the figure; progress is only the last report.
    outcome.bytes =
        outcome.results.count(declared.countsBytes() ? "bytes" : "items", outcome.bytes);
    display->finish(outcome.code == 0, outcome.bytes);
    if (!stderrFree) {
        // The silencing sink is meant for the haul alone, so it is taken out before the outcome
        // goes back to be reported.
        Log.setSink(Logger::Sink());
    }
    return outcome;
}

// Prints the messages and the summary and returns the exit status. The cases are tried in the
// order cancelled, timed out, failed, warnings, and the first that holds decides, so warnings
// count only for a haul that ended with code 0.
int XRWHaulRunner::report(const Outcome& outcome, const std::string& command, int summaryFd,
                          bool summaryAllowed, nlohmann::ordered_json fields,
                          const std::string& verified) {
    // --json brings the summary back even with --quiet. Neither matters when `summaryAllowed` is
    // false, because the summary would then land inside the data; the status is still returned.
    const bool summary = (!m_options.quiet || m_options.json) && summaryAllowed;
    int status = XRWExitSuccess;
    std::string result = "ok";
    if (outcome.cancelled) {
        const int number = XRWSignalWatcher::cancelSignal();
        // Gives the name without its prefix, so SIGTERM comes as "TERM" and is printed as
        // "SIGTERM". It is null for a number without a name, which prints "SIG?".
        const char* name = ::sigabbrev_np(number);
        // A text that only says "cancelled" would repeat the message, so just another text is
        // added after a colon.
        say(command + " cancelled by SIG" + (name != nullptr ? name : "?") +
            (outcome.text.empty() || outcome.text == "cancelled" ? "" : ": " + outcome.text));
        status = XRWExitCancelled;
        result = "cancelled";
    } else if (outcome.timedOut) {
        say(command + " " + failureText(outcome.code, outcome.text) + " (--timeout " +
            std::to_string(m_options.timeoutSeconds) + ")");
        status = XRWExitTimedOut;
        result = "timed-out";
    } else if (outcome.code != 0) {
        say(command + " failed: " + failureText(outcome.code, outcome.text));
        status = XRWExitHaulFailed;
        result = "failed";
    } else if (!outcome.warnings.empty()) {
        // As tar does for a file that changed while read: the haul completed, but not all
        // of it is as asked.
        for (const std::string& warning : outcome.warnings) {
            say("warning: " + warning);
        }
        status = XRWExitWarnings;
        result = "warnings";
    }
    // A haul with warnings did complete, so it gets the figures like a successful one, and its
    // JSON carries no "code" or "error".
    const bool failed = status != XRWExitSuccess && status != XRWExitWarnings;
    if (!summary) {
        return status;
    }
    // A haul too short to measure gives 0 seconds, and the test keeps that from dividing by zero.
    // For 1,500,000 bytes in 0.5 s the rate is 3,000,000, printed below as 3.0 MB/s.
    const double rate =
        outcome.seconds > 0 ? static_cast<double>(outcome.bytes) / outcome.seconds : 0.0;
    if (m_options.json) {
        nlohmann::ordered_json document = {{"result", result}, {"status", status}};
        if (failed) {
            document["code"] = outcome.code;
            document["error"] = failureText(outcome.code, outcome.text);
        }
        // The caller's fields are copied in after "result" and "status", which fixes their place
        // in the output. One with the same key as an earlier entry would replace its value.
        for (auto& field : fields.items()) {
            document[field.key()] = field.value();
        }
        // A count of bytes has its own key, and any other count comes as "items" with its "unit",
        // so a reader can't take files or records for bytes.
        if (outcome.unit == "bytes") {
            document["bytes"] = outcome.bytes;
        } else {
            document["items"] = outcome.bytes;
            document["unit"] = outcome.unit;
        }
        document["seconds"] = outcome.seconds;
        document["rate"] = rate;
        const int written = writeOutput(summaryFd, XRWJson::line(document));
        // A failed haul keeps its own status even when the summary can't be written. A completed
        // one, with 0 or 6, ends with 1 in that case, since its reader did not get the output.
        return failed || written == XRWExitSuccess ? status : written;
    }
    // The plain summary is for completed hauls only; a failure was already said on standard error
    // above. JSON differs and gives its document in both cases.
    if (failed) {
        return status;
    }
    // The unit comes from the haul's declaration and can have any length; snprintf cuts the line
    // at 255 characters and still ends it. The verification text is added outside the buffer, so a
    // digest is not cut.
    char line[256];
    if (outcome.unit == "bytes") {
        std::snprintf(line, sizeof line, "xrw-haul: %s %llu bytes in %.3f s (%.1f MB/s)",
                      command == "copy" ? "copied" : "hauled",
                      static_cast<unsigned long long>(outcome.bytes), outcome.seconds, rate / 1e6);
    } else {
        std::snprintf(line, sizeof line, "xrw-haul: %s %llu %s in %.3f s",
                      command == "copy" ? "copied" : "hauled",
                      static_cast<unsigned long long>(outcome.bytes), outcome.unit.c_str(),
                      outcome.seconds);
    }
    const int written = writeOutput(summaryFd, line + verified + "\n");
    return written == XRWExitSuccess ? status : written;
}

// What a copy is about to do: its operands, the control, the haul's declarations, the records.
struct XRWHaulRunner::CopyPlan {
    XRWHaulLocation from;
    XRWHaulLocation to;
    std::string destination; // DST as the user reads it, SRC's name added for a directory
    std::string what;        // "the File haul 'NAME'", for messages
    boost::shared_ptr<XRWHaulControl> control;
    std::optional<XRWModuleCatalogEntry> sourceEntry;
    std::optional<XRWModuleCatalogEntry> destinationEntry;
    boost::shared_ptr<XRWParameterRecord> sourceRecord = boost::make_shared<XRWParameterRecord>();
    boost::shared_ptr<XRWParameterRecord> destinationRecord =
        boost::make_shared<XRWParameterRecord>();

    // One side with a schema is enough to treat the haul as declaring its parameters; the other
    // side is then held to its own entry, or to having none.
    bool declared() const { return sourceEntry || destinationEntry; }
    // The stream path means standard output only on this host, so a destination on another host
    // gives false whatever its path is.
    bool onStandardOutput() const {
        return !to.remote && destination == XRWFileHaulSchemas::standardStreamPath;
    }
    // The ways of writing DST the options ask for, by the key a haul declares for each.
    std::vector<std::pair<bool, const char*>> writing(const XRWHaulRunnerOptions& options) const {
        return {{options.preserve, "preserve"},
                {options.inPlace, "in-place"},
                {options.sparseZeros, "sparse-zeros"},
                {options.noSync, "no-sync"}};
    }
};

// The order of the steps matters: copyOperands settles which sides are remote, copyControl chooses
// the control by that and looks up the catalogue entries, and the last two read those entries. A
// status other than m_goOn ends the command, with its message already printed.
int XRWHaulRunner::copy() {
    CopyPlan plan;
    int status = copyOperands(plan);
    if (status == m_goOn) {
        status = copyControl(plan);
    }
    if (status == m_goOn) {
        status = copyChecks(plan);
    }
    if (status == m_goOn) {
        status = copyRecords(plan);
    }
    if (status != m_goOn) {
        return status;
    }
    Outcome outcome =
        execute(XRWHaulKind::File, plan.control,
                boost::make_shared<XRWConnectionInfo>("file", plan.from.path), plan.sourceRecord,
                boost::make_shared<XRWConnectionInfo>("file", plan.to.path), plan.destinationRecord,
                plan.onStandardOutput());
    // The report needs only the records and the outcome, so the plan gives up its hold on the
    // control before it.
    plan.control.reset();
    return copyReport(plan, outcome);
}

int XRWHaulRunner::copyOperands(CopyPlan& plan) {
    const std::string stream = XRWFileHaulSchemas::standardStreamPath;
    plan.from = XRWHaulLocation::parse(m_options.source);
    plan.to = XRWHaulLocation::parse(m_options.destination);
    // "EID:-" parses as a remote side with the path '-', which would name a stream the other
    // host's agent can't share with this command.
    if ((plan.from.remote && plan.from.path == stream) ||
        (plan.to.remote && plan.to.path == stream)) {
        return usageError("'-' is a standard stream of this host; it cannot be on another host");
    }
    // The command line is right and only the stream is missing, so this is a failed haul with
    // status 1 and not a usage error with 2.
    if (m_options.source == stream && XRWStandardDescriptors::wasClosed(STDIN_FILENO)) {
        say("copy failed: cannot read '-': standard input is closed");
        return XRWExitHaulFailed;
    }
    if (m_options.destination == stream && XRWStandardDescriptors::wasClosed(STDOUT_FILENO)) {
        say("copy failed: cannot write '-': standard output is closed");
        return XRWExitHaulFailed;
    }
    // The cp rule, for copy only: a directory DST (of this host) receives SRC's name.
    plan.destination = m_options.destination;
    if (!plan.to.remote && plan.destination != stream && plan.from.path != stream &&
        isDirectory(plan.destination)) {
        // With SRC /srv/a.txt, a directory /backup gives /backup/a.txt, and so does /backup/, as
        // no second slash is added. The name is taken from the parsed path, so the EID of a remote
        // SRC does not get into it.
        plan.destination += (plan.destination.back() == '/' ? "" : "/") + baseName(plan.from.path);
        // Keeps the path given to the haul equal to the one shown in messages and tested by
        // copyChecks.
        plan.to.path = plan.destination;
    }
    plan.what = "the File haul '" + m_options.haulName + "'";
    return m_goOn;
}

int XRWHaulRunner::copyControl(CopyPlan& plan) {
    if (plan.from.remote || plan.to.remote) {
        // The control runs here; its endpoints are the registries' "NAME" on each side's
        // host, so the haul must declare string-keyed parameters.
        loadSearchPath();
        // The deserializer's entry is taken as the sign that the haul declares its parameters, and
        // it can only be found once the search path is loaded.
        if (!catalogued(XRWHaulKind::File, XRWHaulRole::Deserializer, m_options.haulName)) {
            return usageError(plan.what +
                              " declares no parameters, so it cannot run between hosts");
        }
        int status = XRWExitUsage;
        const std::string refused = placedControl(XRWHaulKind::File, m_options.haulName, plan.from,
                                                  plan.to, plan.control, status);
        if (!refused.empty()) {
            return refusal(refused, status);
        }
    } else {
        plan.control = localControl(XRWHaulKind::File, m_options.haulName);
    }
    // A null control means that the name is unknown in the registries, even after localControl
    // loaded the search path.
    if (!plan.control) {
        return usageError("no File haul control is registered under the name '" +
                          m_options.haulName + "' (see 'xrw-haul list'; --module loads more)");
    }
    // Looked up only now because localControl may have loaded the search path, which adds entries
    // to the catalogue; an earlier lookup could miss them.
    plan.sourceEntry = catalogued(XRWHaulKind::File, XRWHaulRole::Serializer, m_options.haulName);
    plan.destinationEntry =
        catalogued(XRWHaulKind::File, XRWHaulRole::Deserializer, m_options.haulName);
    return m_goOn;
}

// Refuses an option before the haul touches any data. A haul with catalogue entries is asked
// through its destination's schema whether it verifies; one without them is judged by the
// capabilities of its control.
int XRWHaulRunner::copyChecks(const CopyPlan& plan) {
    // Verification is declared by the haul; another haul would ignore the request.
    const bool verifies =
        plan.declared() ? plan.destinationEntry && plan.destinationEntry->schema.find("verify")
                        : capabilities(XRWHaulKind::File).verification;
    if (m_options.verify && !verifies) {
        return usageError("--verify: " + plan.what + " declares no verification");
    }
    for (const std::pair<bool, const char*>& option : plan.writing(m_options)) {
        // An option is offered when the destination's schema has a parameter of that name:
        // --in-place needs "in-place". A haul without a destination entry offers none of the four,
        // so asking for one is refused.
        const bool offered =
            plan.destinationEntry && plan.destinationEntry->schema.find(option.second) != nullptr;
        if (option.first && !offered) {
            return usageError(std::string("--") + option.second + ": " + plan.what +
                              " does not offer it");
        }
    }
    // Only a destination of this host is examined. For a remote one, the same path here would be a
    // different file and say nothing about it.
    if (m_options.verify && !plan.to.remote && !canBeReadBack(plan.destination)) {
        return usageError("--verify needs a destination that can be read back (a regular file); '" +
                          plan.destination + "' is not one");
    }
    const std::string unsupported = unsupportedOptions(XRWHaulKind::File, plan.what);
    return unsupported.empty() ? m_goOn : usageError(unsupported);
}

int XRWHaulRunner::copyRecords(CopyPlan& plan) {
    // A File haul gets a record of "path", and "verify" only when it declares one, checked
    // against the parameters it declares; one that declares none gets the record as it is.
    std::vector<std::pair<std::string, std::string>> source = {{"path", plan.from.path}};
    std::vector<std::pair<std::string, std::string>> sink = {{"path", plan.to.path}};
    for (const std::pair<bool, const char*>& option : plan.writing(m_options)) {
        // An option that was not asked for is left out instead of sent as "no", so the haul's own
        // default applies.
        if (option.first) {
            sink.emplace_back(option.second, "yes");
        }
    }
    if (m_options.verify) {
        sink.emplace_back("verify", "yes");
        // The source hears of the verification when it declares the key, or when the haul declares
        // nothing at all and takes records as they are. Otherwise the key is withheld, since the
        // source's schema does not list it.
        if (!plan.declared() ||
            (plan.sourceEntry && plan.sourceEntry->schema.find("verify") != nullptr)) {
            source.emplace_back("verify", "yes");
        }
    }
    // A side on another host is checked there, against its own module; a haul that declares
    // no parameters takes the records as they are.
    std::string error =
        buildRecord(source, plan.from.remote ? std::nullopt : plan.sourceEntry, "source", plan.what,
                    *plan.sourceRecord, plan.from.remote || !plan.declared());
    // The destination is built only after the source passed, so one error is reported at a time,
    // the source's first.
    if (error.empty()) {
        error =
            buildRecord(sink, plan.to.remote ? std::nullopt : plan.destinationEntry, "destination",
                        plan.what, *plan.destinationRecord, plan.to.remote || !plan.declared());
    }
    return error.empty() ? m_goOn : usageError(error);
}

int XRWHaulRunner::copyReport(const CopyPlan& plan, Outcome& outcome) {
    // The haul's results; a side on another host may still give its own in its record.
    auto result = [&](const char* key) -> const std::string* {
        // A value in the haul's results goes before one in the destination's record, for each key
        // on its own: the digest may come from one and the byte count from the other.
        const std::string* found = outcome.results.get(key);
        return found != nullptr ? found : plan.destinationRecord->get(key);
    };
    std::uint64_t bytes = 0;
    const std::string* moved = result("bytes");
    // A figure that is missing, unreadable or 0 is ignored, and the count that execute gathered
    // stays.
    if (moved != nullptr && XRWParameterSpec::parseSize(*moved, &bytes) && bytes != 0) {
        outcome.bytes = bytes;
    }
    const std::string* found = result("digest");
    const std::string digest = found != nullptr ? *found : std::string();
    // Without a "verified", a destination that gives a digest of its own was read back (the
    // results' digest may be the source's alone).
    const std::string* flag = result("verified");
    const std::string* own = plan.destinationRecord->get("digest");
    bool verified = false;
    // A "verified" flag must be both readable and true; "no" or a malformed value gives false.
    // Only without the flag does a digest in the destination's own record count, and an empty one
    // does not.
    verified = flag != nullptr ? XRWParameterSpec::parseFlag(*flag, &verified) && verified
                               : own != nullptr && !own->empty();
    nlohmann::ordered_json fields = {{"kind", "File"},
                                     {"haul", m_options.haulName},
                                     {"source", m_options.source},
                                     {"destination", plan.destination}};
    if (m_options.verify) {
        // A haul that failed is not shown as verified, whatever its flag says, and its "sha256" is
        // then empty. Both keys are there only when --verify was given.
        fields["verified"] = outcome.code == 0 && verified;
        // The digest of a destination that was verified: the content it holds.
        fields["sha256"] = outcome.code == 0 && verified ? digest : std::string();
    }
    if (m_options.verify && outcome.code == 0 && !verified) {
        say("warning: " + plan.destination + " was not read back, so it is not verified");
    }
    // Standard output that carries the data leaves the summary to standard error. When both are
    // one file, as with "copy a - >out 2>&1", report is told to print none.
    const int summaryFd = plan.onStandardOutput() ? STDERR_FILENO : STDOUT_FILENO;
    const bool stderrFree =
        !plan.onStandardOutput() || !XRWStandardDescriptors::sameFile(STDOUT_FILENO, STDERR_FILENO);
    return report(outcome, "copy", summaryFd, summaryFd != STDERR_FILENO || stderrFree, fields,
                  m_options.verify && verified ? ", SHA-256 verified " + digest : "");
}

// What a run is about to do: the kind, the sides' places, the control, the records as
// built and as given.
struct XRWHaulRunner::RunPlan {
    // Overwritten by runControl, which ends the command when the given kind is unknown, so this
    // starting value is not the one executed.
    XRWHaulKind kind = XRWHaulKind::Backup;
    std::string what; // "the KIND haul 'NAME'", for messages
    // The user's parameters, changed in one point: runControl takes the EID off a "path" or "root"
    // that has one.
    std::vector<std::pair<std::string, std::string>> sourcePairs;
    std::vector<std::pair<std::string, std::string>> destinationPairs;
    XRWHaulLocation from;
    XRWHaulLocation to;
    boost::shared_ptr<XRWHaulControl> control;
    boost::shared_ptr<XRWParameterRecord> sourceRecord = boost::make_shared<XRWParameterRecord>();
    boost::shared_ptr<XRWParameterRecord> destinationRecord =
        boost::make_shared<XRWParameterRecord>();
    // Copies of both records from before the haul starts. The haul may write into the records
    // themselves, and runReport finds what it wrote by comparing the two.
    XRWParameterRecord sourceGiven;
    XRWParameterRecord destinationGiven;

    // A haul that writes standard output says so with a destination path of '-'.
    bool dataOnStandardOutput() const {
        const std::string* path = destinationRecord->get("path");
        return !to.remote && path != nullptr && *path == "-";
    }
};

namespace {

// A side whose "path" (or "root", for a haul of a whole system) is EID:PATH runs on that
// host, with that parameter PATH.
XRWHaulLocation placeOf(std::vector<std::pair<std::string, std::string>>& pairs) {
    // Stays a local side with no path when neither key is given. When both are, each value loses
    // its EID but the later pair decides where the side runs.
    XRWHaulLocation location;
    for (std::pair<std::string, std::string>& pair : pairs) {
        if (pair.first == "path" || pair.first == "root") {
            location = XRWHaulLocation::parse(pair.second);
            // "path=EID:/srv/x" becomes "path=/srv/x", so the agent gets a path of its own host. A
            // local operand comes back from the parse unchanged.
            pair.second = location.path;
        }
    }
    return location;
}

// What the haul wrote back into a record: keys that are new or changed.
nlohmann::ordered_json changedKeys(const XRWParameterRecord& given,
                                   const XRWParameterRecord& after) {
    // Starts as an object, because a default-made JSON value is null; a haul that wrote nothing
    // back then shows {}.
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    for (const auto& pair : after.values()) {
        // Given {path: /a} and afterwards {path: /a, bytes: 10}, the result is {bytes: 10}. A key
        // that was removed does not appear, since only the later record is walked.
        const std::string* before = given.get(pair.first);
        if (before == nullptr || *before != pair.second) {
            values[pair.first] = pair.second;
        }
    }
    return values;
}

// Each line of `warnings` (none for null) onto `into`.
void addWarnings(const std::string* warnings, std::vector<std::string>& into) {
    std::size_t begin = 0;
    while (warnings != nullptr && begin < warnings->size()) {
        std::size_t end = warnings->find('\n', begin);
        // The last line may lack its newline; it then ends with the text, and `begin` moves past
        // the size and stops the loop.
        end = end == std::string::npos ? warnings->size() : end;
        // Empty lines are dropped: "a\n\nb" gives "a" and "b", because the second round finds
        // begin and end both at 2.
        if (end > begin) {
            into.push_back(warnings->substr(begin, end - begin));
        }
        begin = end + 1;
    }
}

} // namespace

// Works as copy does, in fewer steps, because a run gets its parameters from the user and does not
// have to translate options into them.
int XRWHaulRunner::run() {
    RunPlan plan;
    int status = runControl(plan);
    if (status == m_goOn) {
        status = runRecords(plan);
    }
    if (status != m_goOn) {
        return status;
    }
    // Both sides get the same connection info; what tells them apart, paths included, is in the
    // records.
    Outcome outcome =
        execute(plan.kind, plan.control, boost::make_shared<XRWConnectionInfo>("local", ""),
                plan.sourceRecord, boost::make_shared<XRWConnectionInfo>("local", ""),
                plan.destinationRecord, plan.dataOnStandardOutput());
    plan.control.reset();
    return runReport(plan, outcome);
}

int XRWHaulRunner::runControl(RunPlan& plan) {
    if (!parseHaulKind(m_options.kind, &plan.kind)) {
        return usageError("unknown kind '" + m_options.kind + "' (one of: " + kindNames() + ")");
    }
    plan.what = std::string("the ") + toString(plan.kind) + " haul '" + m_options.haulName + "'";
    // Copied because placeOf rewrites the pairs, and the options should keep what the user typed.
    plan.sourcePairs = m_options.sourceParameters;
    plan.destinationPairs = m_options.destinationParameters;
    plan.from = placeOf(plan.sourcePairs);
    plan.to = placeOf(plan.destinationPairs);
    if ((plan.from.remote && plan.from.path == "-") || (plan.to.remote && plan.to.path == "-")) {
        return usageError("'-' is a standard stream of this host; it cannot be on another host");
    }
    if (plan.from.remote || plan.to.remote) {
        int status = XRWExitUsage;
        const std::string refused =
            placedControl(plan.kind, m_options.haulName, plan.from, plan.to, plan.control, status);
        if (!refused.empty()) {
            return refusal(refused, status);
        }
    } else {
        plan.control = localControl(plan.kind, m_options.haulName);
    }
    if (plan.control) {
        return m_goOn;
    }
    const std::string reason = std::string("no ") + toString(plan.kind) +
                               " haul control is registered under the name '" + m_options.haulName +
                               "' (see 'xrw-haul list')";
    // The skipped module may be the one that has this haul, so the name can't be called wrong; the
    // command ends with status 3 and the first reason. With no module skipped it is a usage error.
    if (!m_skipped.empty()) {
        say(reason + "; a module of the search path was skipped: " + m_skipped.front());
        return XRWExitModuleFailed;
    }
    return usageError(reason);
}

int XRWHaulRunner::runRecords(RunPlan& plan) {
    std::string error = buildRecord(
        plan.sourcePairs, catalogued(plan.kind, XRWHaulRole::Serializer, m_options.haulName),
        "source", plan.what, *plan.sourceRecord, plan.from.remote);
    if (error.empty()) {
        error = buildRecord(plan.destinationPairs,
                            catalogued(plan.kind, XRWHaulRole::Deserializer, m_options.haulName),
                            "destination", plan.what, *plan.destinationRecord, plan.to.remote);
    }
    // The options are checked after both records, so a bad parameter is reported before an
    // unsupported --timeout.
    if (error.empty()) {
        error = unsupportedOptions(plan.kind, plan.what);
    }
    if (!error.empty()) {
        return usageError(error);
    }
    // Taken after buildRecord filled in the defaults; copies made earlier would make every default
    // look like a result of the haul.
    plan.sourceGiven = *plan.sourceRecord;
    plan.destinationGiven = *plan.destinationRecord;
    const std::string* sourcePath = plan.sourceRecord->get("path");
    // A path of '-' means standard input only for a source of this host. This is tested here
    // because the path is known for certain only after defaults are in the record.
    if (!plan.from.remote && sourcePath != nullptr && *sourcePath == "-" &&
        XRWStandardDescriptors::wasClosed(STDIN_FILENO)) {
        say("run failed: cannot read '-': standard input is closed");
        return XRWExitHaulFailed;
    }
    if (plan.dataOnStandardOutput() && XRWStandardDescriptors::wasClosed(STDOUT_FILENO)) {
        say("run failed: cannot write '-': standard output is closed");
        return XRWExitHaulFailed;
    }
    return m_goOn;
}

int XRWHaulRunner::runReport(const RunPlan& plan, Outcome& outcome) {
    // The warnings the haul handed back (a side on another host's come with them); only an
    // endpoint that writes its results into its record gives them there (a "warnings" it
    // was not given).
    addWarnings(outcome.results.get("warnings"), outcome.warnings);
    const std::pair<const XRWParameterRecord*, const XRWParameterRecord*> sides[] = {
        {&plan.sourceGiven, plan.sourceRecord.get()},
        {&plan.destinationGiven, plan.destinationRecord.get()}};
    for (const auto& side : sides) {
        const std::string* given = side.first->get("warnings");
        const std::string* after = side.second->get("warnings");
        // The records are searched only when the results carry no warnings, so the same lines are
        // not added twice. A "warnings" value the user gave and the haul left alone is a parameter
        // and not a warning.
        if (outcome.results.get("warnings") == nullptr && after != nullptr &&
            (given == nullptr || *given != *after)) {
            addWarnings(after, outcome.warnings);
        }
    }
    std::uint64_t bytes = 0;
    const std::string* recorded = plan.destinationRecord->get("bytes");
    // The record's count is only a stand-by for results without "bytes". A readable 0 is taken
    // here, whereas copyReport ignores it.
    if (outcome.results.get("bytes") == nullptr && recorded != nullptr &&
        XRWParameterSpec::parseSize(*recorded, &bytes)) {
        outcome.bytes = bytes;
    }
    nlohmann::ordered_json fields = {
        {"kind", toString(plan.kind)},
        {"haul", m_options.haulName},
        {"source", plan.sourceRecord->values()},
        {"destination", plan.destinationRecord->values()},
        {"source_results", changedKeys(plan.sourceGiven, *plan.sourceRecord)},
        {"destination_results", changedKeys(plan.destinationGiven, *plan.destinationRecord)}};
    if (!outcome.results.empty()) {
        fields["results"] = outcome.results.values();
    }
    const int summaryFd = plan.dataOnStandardOutput() ? STDERR_FILENO : STDOUT_FILENO;
    const bool stderrFree = !plan.dataOnStandardOutput() ||
                            !XRWStandardDescriptors::sameFile(STDOUT_FILENO, STDERR_FILENO);
    return report(outcome, "run", summaryFd, summaryFd != STDERR_FILENO || stderrFree, fields, "");
}

namespace {

// One creator of the (kind, role) registry in the listing: a line of `text` and an object of
// `creators`, with its module's name, version and description when a module registered it.
void listCreator(XRWHaulKind kind, XRWHaulRole role, const std::string& name, bool agent,
                 nlohmann::ordered_json& creators, std::string& text) {
    nlohmann::ordered_json creator = {{"name", name}, {"where", agent ? "agent" : "local"}};
    std::string line = "  " + name + (agent ? " (agent)" : "");
    // Agent creators are not looked up, because an entry found under the same name would describe
    // the local creator; their module, version and description are null.
    const std::optional<XRWModuleCatalogEntry> entry =
        agent ? std::nullopt : catalogued(kind, role, name);
    // The conversion to JSON gives both branches of the conditional one type; a null then marks a
    // creator that no module declared.
    creator["module"] = entry ? nlohmann::ordered_json(entry->module.name) : nullptr;
    creator["version"] = entry ? nlohmann::ordered_json(entry->module.version) : nullptr;
    creator["description"] = entry ? nlohmann::ordered_json(entry->description) : nullptr;
    if (entry) {
        line += "  [" + entry->module.label() + "]";
        if (!entry->description.empty()) {
            line += "  " + entry->description;
        }
    }
    creators.push_back(creator);
    text += line + "\n";
}

} // namespace

int XRWHaulRunner::list() {
    loadSearchPath();
    XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
    nlohmann::ordered_json document = nlohmann::ordered_json::array();
    std::string text;
    for (XRWHaulKind kind : allHaulKinds()) {
        for (XRWHaulRole role :
             {XRWHaulRole::Control, XRWHaulRole::Serializer, XRWHaulRole::Deserializer}) {
            nlohmann::ordered_json creators = nlohmann::ordered_json::array();
            text += std::string(toString(kind)) + " " + toString(role) + ":\n";
            // The names come from the registries and not from the catalogue, so a creator
            // registered without a descriptor is listed too. A registry without creators still
            // gets its heading and an empty array.
            for (const std::string& name : XRWHaulRegistries::localCreatorNames(kit, kind, role)) {
                listCreator(kind, role, name, false, creators, text);
            }
            for (const std::string& name : XRWHaulRegistries::agentCreatorNames(kit, kind, role)) {
                listCreator(kind, role, name, true, creators, text);
            }
            document.push_back(
                {{"kind", toString(kind)}, {"role", toString(role)}, {"creators", creators}});
        }
    }
    if (m_options.json) {
        nlohmann::ordered_json modules = nlohmann::ordered_json::array();
        for (const XRWModuleInfo& module : m_loader.modules()) {
            modules.push_back(moduleJson(module));
        }
        // Replaces the plain listing built above, so only one of the two forms is written.
        text = XRWJson::line({{"registries", document},
                              {"modules", modules},
                              {"skipped", m_skipped},
                              {"search_path", XRWModuleLoader::searchPath()}});
    }
    return writeOutput(STDOUT_FILENO, text);
}

int XRWHaulRunner::describe() {
    loadSearchPath();
    // Has no value until parseHaulKind succeeds; the failing branch returns without reading it.
    XRWHaulKind kind;
    if (!parseHaulKind(m_options.kind, &kind)) {
        return usageError("unknown kind '" + m_options.kind + "' (one of: " + kindNames() + ")");
    }
    XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
    const std::vector<std::string> names =
        XRWHaulRegistries::localCreatorNames(kit, kind, XRWHaulRole::Control);
    // The name must have a control here, but not a catalogue entry: a haul registered without a
    // descriptor is still described, with its parameters marked as undeclared.
    if (std::find(names.begin(), names.end(), m_options.haulName) == names.end()) {
        return usageError(std::string("no ") + toString(kind) +
                          " haul control is registered under the name '" + m_options.haulName +
                          "' (see 'xrw-haul list')");
    }
    const std::optional<XRWModuleCatalogEntry> control =
        catalogued(kind, XRWHaulRole::Control, m_options.haulName);
    // Index 0 is the source and 1 the destination in all three arrays, and the loops below rely on
    // that shared order.
    const std::optional<XRWModuleCatalogEntry> sides[2] = {
        catalogued(kind, XRWHaulRole::Serializer, m_options.haulName),
        catalogued(kind, XRWHaulRole::Deserializer, m_options.haulName)};
    const char* const sideNames[2] = {"source", "destination"};
    const char* const flags[2] = {"-s", "-d"};
    if (m_options.json) {
        nlohmann::ordered_json document = {{"kind", toString(kind)},
                                           {"name", m_options.haulName},
                                           {"description", nullptr},
                                           {"module", nullptr}};
        if (control) {
            document["description"] = control->description;
            document["module"] = moduleJson(control->module);
        }
        for (int side = 0; side < 2; ++side) {
            nlohmann::ordered_json parameters = nlohmann::ordered_json::array();
            // An undeclared side and a side that declares no parameters both give an empty list;
            // "declared" is what tells them apart.
            if (sides[side]) {
                for (const XRWParameterSpec& spec : sides[side]->schema.specs()) {
                    parameters.push_back(specJson(spec));
                }
            }
            document[sideNames[side]] = {
                {"declared", sides[side].has_value()},
                {"description", sides[side] ? sides[side]->description : std::string()},
                {"parameters", parameters}};
        }
        return writeOutput(STDOUT_FILENO, XRWJson::line(document));
    }
    std::string text = std::string(toString(kind)) + " haul '" + m_options.haulName + "'";
    if (control) {
        text += " from module " + control->module.label();
        if (!control->description.empty()) {
            text += ": " + control->description;
        }
    } else {
        text += " (registered without a module descriptor; its parameters are not declared)";
    }
    text += "\n";
    for (int side = 0; side < 2; ++side) {
        text += "\n" + std::string(side == 0 ? "Source" : "Destination") + " parameters (" +
                flags[side] + " KEY=VALUE)";
        if (!sides[side]) {
            text += ": none declared\n";
            continue;
        }
        if (!sides[side]->description.empty()) {
            text += ", " + sides[side]->description;
        }
        text += ":\n";
        // An empty schema prints "none", which differs from the "none declared" above: this side
        // has a schema and takes no parameters.
        text += sides[side]->schema.empty() ? "  none\n" : sides[side]->schema.describe("  ");
    }
    return writeOutput(STDOUT_FILENO, text);
}

} // namespace XRW
