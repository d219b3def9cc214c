// SPDX-License-Identifier: Apache-2.0
// The haul run: the order of endpoint calls and log lines, the outcome record, what is
// finalised, what the members hold afterwards, and what an exception leaves behind.
#include "tests/support/InstanceCounter.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/RunInputs.h"
#include "tests/support/ScriptedControl.h"
#include "tests/support/ScriptedEndpoint.h"
#include "tests/support/TestNames.h"

#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace XRWTest;

// Placed in the error message before each run. A run that ends with code 0 does not replace it, so
// the same text turns up in the final log line and in the record.
const char* const kStale = "stale text";

// The leading digit is the log level in the form timeline() prints it, so these strings can be
// compared with its entries directly.
std::string log4(const std::string& text) {
    return "4 [XRWHaulControl::start] " + text;
}
std::string log2(const std::string& text) {
    return "2 [XRWHaulControl::start] " + text;
}

// Takes the base type shared by both kinds of endpoint, so one function can name a source or a
// sink. An empty member gives "none" and an endpoint of a foreign type gives "other", which keeps
// a mismatch readable in the failure output.
std::string endpointName(const XRW::XRWHaulSerializerBasePrototype* endpoint) {
    if (endpoint == nullptr) {
        return "none";
    }
    if (auto* source = dynamic_cast<const ScriptedSerializer*>(endpoint)) {
        return source->name();
    }
    if (auto* sink = dynamic_cast<const ScriptedDeserializer*>(endpoint)) {
        return sink->name();
    }
    return "other";
}

// Names a connector by the endpoint it came from: the source's connector becomes "src's". A
// swapped pair of connectors would therefore show up in the text.
std::string connectorName(const boost::shared_ptr<XRW::XRWHaulConnector>& connector) {
    if (!connector) {
        return "none";
    }
    auto* test = dynamic_cast<TestConnector*>(connector.get());
    return test == nullptr ? "other" : endpointName(test->endpoint()) + "'s";
}

// What process() finds in the members, written into the call log as one entry.
void recordMembersSeenByProcess(ScriptedControl& control) {
    RecordedCall call;
    // This object name is a marker: timeline() looks for it and prints the operation text after a
    // space instead of using the normal call name.
    call.object = "process sees";
    call.operation = "ser=" + endpointName(control.m_serializer.get()) +
                     " deser=" + endpointName(control.m_deserializer.get()) +
                     " serConn=" + connectorName(control.m_serializerConnector) +
                     " deserConn=" + connectorName(control.m_deserializerConnector);
    control.callLog().record(std::move(call));
}

// Log lines and calls in the order they happened: each call was stamped with the number of
// log lines captured before it.
std::vector<std::string> timeline(const LogCapture& logs, const CallLog& calls,
                                  const RunInputs& inputs, const void* progressHandler) {
    std::vector<LogLine> lines = logs.lines();
    std::vector<std::string> out;
    std::size_t nextLine = 0;
    // nextLine lives outside the lambda and only moves forward, so each line is written once even
    // when several calls carry the same stamp.
    auto flushLinesUpTo = [&](std::size_t end) {
        for (; nextLine < end && nextLine < lines.size(); ++nextLine) {
            out.push_back(std::to_string(lines[nextLine].level) + " " + lines[nextLine].text);
        }
    };
    for (const RecordedCall& call : calls.calls()) {
        flushLinesUpTo(call.stamp);
        std::string entry =
            call.object == "process sees" ? call.object + " " + call.operation : call.name();
        // The handler is compared by address with the control's own progress handler. Any other
        // handler prints "other" and breaks the match with the expected entry.
        if (call.operation == "sync") {
            entry += std::string("(") + (call.handler == progressHandler ? "progress" : "other") +
                     ", \"" + call.callId + "\")";
        } else if (call.operation == "init") {
            // The arguments are printed by name, so a run that gave an endpoint its own side's
            // connection info would differ from the expected "src.init(dst-info, src-params)".
            entry +=
                "(" + inputs.nameOf(call.connectionInfo) + ", " + inputs.nameOf(call.params) + ")";
        }
        out.push_back(entry);
    }
    // Lines logged after the last call have no later stamp to bring them out, as when a run stops
    // with no endpoint to finalise.
    flushLinesUpTo(lines.size());
    return out;
}

// code and text describe the outcome record. A synchronous run can only show the code, through the
// return value of start(); the text is checked in the asynchronous pass.
struct RunCase {
    const char* name;
    ControlScript script;
    bool withSrcInfo;
    std::vector<std::string> expected; // the timeline
    int code;
    std::string text;
};

// The calls of a run up to and including the sink's init, with both infos given.
const std::vector<std::string> kPrepared = {
    "control.createSerializer",    "control.createDeserializer",
    "src.sync(progress, \"\")",    "src.create",
    "dst.sync(progress, \"\")",    "dst.create",
    "src.createConnectorFromSelf", "dst.createConnectorFromSelf",
    "src.sync(progress, \"\")",    "src.init(dst-info, src-params)",
    "dst.sync(progress, \"\")",    "dst.init(src-info, dst-params)",
};

// Joins the parts in the order given, which lets a case combine its own log lines with the shared
// prefix and the shared ending.
std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// kPrepared cut after the entry `last`.
std::vector<std::string> preparedUpTo(const std::string& last) {
    // The cut includes `last` and falls at its first occurrence. That matters for the sync
    // entries, which appear twice for each endpoint; the create and init entries used by the cases
    // are unique. A name that is not in the list would return the whole list.
    std::vector<std::string> out;
    for (const std::string& entry : kPrepared) {
        out.push_back(entry);
        if (entry == last) {
            break;
        }
    }
    return out;
}

// The serializer is finalised before the deserializer, and each log line comes before the finish
// call it announces.
const std::vector<std::string> kFinalizeBoth = {log4("Finalizing serializer"), "src.finish",
                                                log4("Finalizing deserializer"), "dst.finish"};

std::vector<RunCase> runCases() {
    const std::string from = log4("Starting HaulControl operation from 10.0.0.1 to 10.0.0.2");
    const std::string seesAll = "process sees ser=src deser=dst serConn=src's deserConn=dst's";
    std::vector<RunCase> cases;
    {
        ControlScript s;
        // The 9 appears nowhere in the expected result: the code stays 0, and the sink is still
        // finalised after the source's finish has failed.
        s.source.finish = Step::succeed(9); // a failing finish is ignored
        cases.push_back({"process gives 0", s, true,
                         join({{from},
                               kPrepared,
                               {log4("Starting process"), "control.process", seesAll,
                                log4("Process finished with code 0. stale text")},
                               kFinalizeBoth}),
                         0, kStale});
    }
    {
        ControlScript s;
        // The code from process() reaches the record unchanged, unlike the preparation failures
        // below, which all become -1. A non-zero code also moves the closing line from level 4 to
        // level 2.
        s.process = Step::fail(3, "transfer broke");
        cases.push_back({"process gives 3", s, true,
                         join({{from},
                               kPrepared,
                               {log4("Starting process"), "control.process", seesAll,
                                log2("Process finished with code 3. transfer broke")},
                               kFinalizeBoth}),
                         3, "transfer broke"});
    }
    {
        ControlScript s;
        // The run stops before the deserializer is requested. No endpoint is held at that point,
        // so there are no finalising lines and no finish calls.
        s.createSerializer = Step::fail("no source endpoint");
        cases.push_back({"empty serializer",
                         s,
                         true,
                         {from, "control.createSerializer",
                          log2("failed to create serializer: no source endpoint"),
                          log2("Process finished with code -1. no source endpoint")},
                         -1,
                         "no source endpoint"});
    }
    {
        ControlScript s;
        // Only the serializer is held when the run stops, so it alone is finalised. Finalising
        // depends on which members are set, not on how far the run was meant to go.
        s.createDeserializer = Step::fail("no sink endpoint");
        cases.push_back({"empty deserializer",
                         s,
                         true,
                         {from, "control.createSerializer", "control.createDeserializer",
                          log2("failed to create deserializer: no sink endpoint"),
                          log2("Process finished with code -1. no sink endpoint"),
                          log4("Finalizing serializer"), "src.finish"},
                         -1,
                         "no sink endpoint"});
    }
    {
        ControlScript s;
        // The step's code 5 is dropped and the record says -1, while the text is kept. The sink is
        // finalised too, although it exists only as a member here and has been neither synced nor
        // created.
        s.source.create = Step::fail(5, "src create broke");
        cases.push_back({"source create fails", s, true,
                         join({{from},
                               preparedUpTo("src.create"),
                               {log2("m_serializer->create() failed: src create broke"),
                                log2("Process finished with code -1. src create broke")},
                               kFinalizeBoth}),
                         -1, "src create broke"});
    }
    {
        ControlScript s;
        // Both endpoints have been synced and created by now, but neither has been asked for a
        // connector. The 6 becomes -1 in the same way as the source's code.
        s.sink.create = Step::fail(6, "dst create broke");
        cases.push_back({"sink create fails", s, true,
                         join({{from},
                               preparedUpTo("dst.create"),
                               {log2("m_deserializer->create() failed: dst create broke"),
                                log2("Process finished with code -1. dst create broke")},
                               kFinalizeBoth}),
                         -1, "dst create broke"});
    }
    {
        ControlScript s;
        // The cut falls before the sink's second sync, so a failed source init keeps the sink from
        // being prepared any further.
        s.source.init = Step::fail(7, "src init broke");
        cases.push_back({"source init fails", s, true,
                         join({{from},
                               preparedUpTo("src.init(dst-info, src-params)"),
                               {log2("m_serializer->init() failed: src init broke"),
                                log2("Process finished with code -1. src init broke")},
                               kFinalizeBoth}),
                         -1, "src init broke"});
    }
    {
        ControlScript s;
        // The sink's init is the last preparation step, so the whole of kPrepared is expected and
        // only "Starting process" and what follows it are absent.
        s.sink.init = Step::fail(8, "dst init broke");
        cases.push_back({"sink init fails", s, true,
                         join({{from},
                               kPrepared,
                               {log2("m_deserializer->init() failed: dst init broke"),
                                log2("Process finished with code -1. dst init broke")},
                               kFinalizeBoth}),
                         -1, "dst init broke"});
    }
    {
        ControlScript s;
        // A missing connector is not treated as a failure, unlike a missing endpoint. The
        // remaining preparation and process() still run, process() sees "serConn=none", and the
        // outcome is 0.
        s.source.connector = Step::fail(std::string());
        cases.push_back({"empty source connector", s, true,
                         join({{from},
                               kPrepared,
                               {log4("Starting process"), "control.process",
                                "process sees ser=src deser=dst serConn=none deserConn=dst's",
                                log4("Process finished with code 0. stale text")},
                               kFinalizeBoth}),
                         0, kStale});
    }
    {
        std::vector<std::string> prepared = kPrepared;
        // Index 11 is the last of the twelve entries in kPrepared, the sink's init, and has to
        // move if that list changes. The source's init keeps its entry because it receives the
        // destination info, which is still given.
        prepared[11] = "dst.init(null, dst-params)";
        cases.push_back({"no source connection info", ControlScript{}, false,
                         join({{log4("Starting HaulControl operation from <NULL> to 10.0.0.2")},
                               prepared,
                               {log4("Starting process"), "control.process", seesAll,
                                log4("Process finished with code 0. stale text")},
                               kFinalizeBoth}),
                         0, kStale});
    }
    return cases;
}

// Each path is run on a synchronous control (start returns the record's code) and on an
// asynchronous one with a completion handler (start returns 0, the handler gets the record).
TEST(HaulRun, EveryPathCallsLogsFinalisesAndReportsInTheFixedOrder) {
    for (const RunCase& c : runCases()) {
        // Both modes share one expected timeline, so going asynchronous may change only how the
        // outcome is delivered, not the calls or the log lines.
        for (bool async : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (async ? ", async" : ", sync"));
            RunInputs inputs;
            if (!c.withSrcInfo) {
                inputs.srcInfo.reset();
            }
            LogCapture logs;
            auto calls = std::make_shared<CallLog>();
            // The clock reads the capture by reference, so the capture is declared before the call
            // log and the control and outlives them both. This stamp is what timeline() merges by.
            calls->setClock([&logs] { return logs.lines().size(); });
            ScriptedControl control(calls, c.script);
            control.onProcess = recordMembersSeenByProcess;
            boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler());
            if (async) {
                control.async(handler, "");
            }
            // Set after the control and handler are built, so that nothing done during setup can
            // replace the text before start() reads it.
            XRW::setErrorMessage("%s", kStale);

            int result =
                control.start(inputs.srcInfo, inputs.srcParams, inputs.dstInfo, inputs.dstParams);

            EXPECT_EQ(timeline(logs, *calls, inputs, control.getProgressHandler().get()),
                      c.expected);
            if (async) {
                // In asynchronous mode start() returns 0 even for a failed run. When process()
                // gives 3, the 3 is found only in the handler's single record.
                EXPECT_EQ(result, 0);
                ASSERT_EQ(handler->results.size(), 1u);
                EXPECT_EQ(handler->results[0].m_code, c.code);
                EXPECT_EQ(handler->results[0].m_text, c.text);
            } else {
                EXPECT_EQ(result, c.code);
                EXPECT_TRUE(handler->results.empty());
            }
            // The command ends exactly once on each of these paths, including those that stop
            // before process().
            EXPECT_EQ(control.commandsEnded(), 1);

            // After the run the control has let go of both endpoints and both connectors but keeps
            // the two connection infos, which the next start() replaces.
            EXPECT_FALSE(control.m_serializer);
            EXPECT_FALSE(control.m_deserializer);
            EXPECT_FALSE(control.m_serializerConnector);
            EXPECT_FALSE(control.m_deserializerConnector);
            EXPECT_EQ(control.m_srcConnectionInfo, inputs.srcInfo);
            EXPECT_EQ(control.m_dstConnectionInfo, inputs.dstInfo);
            // Nothing else holds the endpoints the run made, so they are gone already.
            EXPECT_EQ(LiveScriptedEndpoints::live(), 0);
            EXPECT_EQ(LiveTestConnectors::live(), 0);
        }
    }
}

// The four flags say which members are still set after the exception. They fill in a fixed order:
// serializer, deserializer, serializer connector, deserializer connector.
struct ThrowCase {
    const char* name;
    ControlScript script;
    const char* lastCall; // the call that threw
    bool serializerHeld, deserializerHeld, serializerConnectorHeld, deserializerConnectorHeld;
};

std::vector<ThrowCase> throwCases() {
    std::vector<ThrowCase> cases;
    // Each row starts from a fresh script and changes one step in it. The `auto` parameter is
    // needed because every lambda passed in has its own type.
    auto add = [&](const char* name, const char* last, bool s, bool d, bool sc, bool dc,
                   auto edit) {
        ControlScript script;
        edit(script);
        cases.push_back({name, script, last, s, d, sc, dc});
    };
    // The call is logged before it throws, so it is the last entry, but its result is never
    // stored. That is why all four flags are false here.
    add("createSerializer", "control.createSerializer", false, false, false, false,
        [](ControlScript& s) { s.createSerializer = Step::raise(); });
    add("createDeserializer", "control.createDeserializer", true, false, false, false,
        [](ControlScript& s) { s.createDeserializer = Step::raise(); });
    add("source create", "src.create", true, true, false, false,
        [](ControlScript& s) { s.source.create = Step::raise(); });
    add("sink create", "dst.create", true, true, false, false,
        [](ControlScript& s) { s.sink.create = Step::raise(); });
    // The throwing call is the one that would have supplied the source's connector, so both
    // endpoints are held but neither connector is.
    add("source createConnectorFromSelf", "src.createConnectorFromSelf", true, true, false, false,
        [](ControlScript& s) { s.source.connector = Step::raise(); });
    // The source's connector was stored one step earlier, which makes this the only row where just
    // one of the two connectors is held.
    add("sink createConnectorFromSelf", "dst.createConnectorFromSelf", true, true, true, false,
        [](ControlScript& s) { s.sink.connector = Step::raise(); });
    // Both connectors are stored before the first init, so from here on all four members are held.
    // The name has no arguments because it is compared with the plain call names, not with
    // timeline() entries.
    add("source init", "src.init", true, true, true, true,
        [](ControlScript& s) { s.source.init = Step::raise(); });
    add("sink init", "dst.init", true, true, true, true,
        [](ControlScript& s) { s.sink.init = Step::raise(); });
    add("process", "control.process", true, true, true, true,
        [](ControlScript& s) { s.process = Step::raise(); });
    return cases;
}

TEST(HaulRun, ExceptionPassesThroughWithoutFinalisingOrEndingTheCommand) {
    for (const ThrowCase& c : throwCases()) {
        SCOPED_TRACE(c.name);
        {
            LogCapture logs;
            boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler());
            // Held by pointer so that the test can destroy the control at a chosen moment and look
            // at the call log afterwards.
            auto control = std::make_shared<ScriptedControl>(std::make_shared<CallLog>(), c.script);
            control->async(handler, "");
            {
                // The inputs go out of scope right after the throw, so from then on the connection
                // infos and parameters live only as long as the control or its endpoints hold
                // them.
                RunInputs inputs;
                EXPECT_THROW(control->start(inputs.srcInfo, inputs.srcParams, inputs.dstInfo,
                                            inputs.dstParams),
                             ScriptedException);
                // The infos are stored before the first endpoint is requested, since this also
                // holds for the row where createSerializer throws.
                EXPECT_EQ(control->m_srcConnectionInfo, inputs.srcInfo);
                EXPECT_EQ(control->m_dstConnectionInfo, inputs.dstInfo);
            }
            ASSERT_FALSE(control->callLog().calls().empty());
            EXPECT_EQ(control->callLog().names().back(), c.lastCall);
            EXPECT_TRUE(control->callLog().find("src", "finish").empty());
            EXPECT_TRUE(control->callLog().find("dst", "finish").empty());
            EXPECT_TRUE(logs.matching("Process finished").empty());
            EXPECT_TRUE(logs.matching("Finalizing").empty());
            // The asynchronous caller learns of the failure only through the exception: the
            // command is not ended and the handler receives no record.
            EXPECT_EQ(control->commandsEnded(), 0);
            EXPECT_TRUE(handler->results.empty());

            EXPECT_EQ(static_cast<bool>(control->m_serializer), c.serializerHeld);
            EXPECT_EQ(static_cast<bool>(control->m_deserializer), c.deserializerHeld);
            EXPECT_EQ(static_cast<bool>(control->m_serializerConnector), c.serializerConnectorHeld);
            EXPECT_EQ(static_cast<bool>(control->m_deserializerConnector),
                      c.deserializerConnectorHeld);

            // Destroying the control releases what it still holds without finalising it.
            auto calls = control->sharedCallLog();
            // The log is co-owned by the local pointer, so it outlives the control. A finish call
            // made during destruction would raise the count.
            std::size_t before = calls->calls().size();
            control.reset();
            EXPECT_EQ(calls->calls().size(), before);
        }
        // Checked outside the block, once the control, handler and inputs are gone. A count above
        // zero would mean that the interrupted run had left a reference behind, for example a
        // cycle between an endpoint and its connector.
        EXPECT_EQ(LiveScriptedEndpoints::live(), 0);
        EXPECT_EQ(LiveTestConnectors::live(), 0);
        EXPECT_EQ(LiveTestParams::live(), 0);
    }
}

TEST(HaulRun, EndpointsHeldElsewhereSurviveTheRunWithOnlyTheirOwnReferences) {
    auto calls = std::make_shared<CallLog>();
    boost::intrusive_ptr<ScriptedSerializer> source(new ScriptedSerializer("src", calls));
    boost::intrusive_ptr<ScriptedDeserializer> sink(new ScriptedDeserializer("dst", calls));
    ScriptedControl control(calls);
    // The hook hands out another reference to an endpoint the test already owns, so the endpoint
    // can be examined after the control has dropped its own reference.
    control.makeSerializer = [&] {
        return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>(source);
    };
    control.makeDeserializer = [&] {
        return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>(sink);
    };
    // Starts at -1 so that a run which never reached process() cannot pass for one that counted
    // endpoints.
    int live = -1;
    control.onProcess = [&](ScriptedControl&) { live = LiveScriptedEndpoints::live(); };
    RunInputs inputs;

    EXPECT_EQ(control.start(inputs.srcInfo, inputs.srcParams, inputs.dstInfo, inputs.dstParams), 0);

    // Two live endpoints during process() means the run worked on the objects it was handed and
    // made no further ones.
    EXPECT_EQ(live, 2);
    // The one reference left is the test's own pointer. A higher count would mean that the control
    // or a connector still held the endpoint.
    EXPECT_EQ(source->refCount(), 1);
    EXPECT_EQ(sink->refCount(), 1);
    // The connectors are gone although their endpoints are still alive, so an endpoint does not
    // keep the connector made from it.
    EXPECT_EQ(LiveTestConnectors::live(), 0);
    // sync() left the control's progress handler in each endpoint's own request.
    EXPECT_TRUE(source->contextIsSync());
    // Both endpoints carry the same handler, compared by address, and it is still in their
    // requests after the run has finished.
    EXPECT_EQ(source->contextHandler(), control.getProgressHandler().get());
    EXPECT_EQ(sink->contextHandler(), control.getProgressHandler().get());
    // init stored the other side's info and the own parameters.
    EXPECT_EQ(source->getConnectionInfo(), inputs.dstInfo);
    EXPECT_EQ(source->getParams(), inputs.srcParams);
    EXPECT_EQ(sink->getConnectionInfo(), inputs.srcInfo);
    EXPECT_EQ(sink->getParams(), inputs.dstParams);
}

TEST(HaulRun, DestroyingAControlThatHoldsEndpointsCallsNoEndpointOperation) {
    auto calls = std::make_shared<CallLog>();
    {
        ScriptedControl control(calls);
        // The members are filled by hand instead of by start(), so the destructor meets a control
        // that holds everything but has never run.
        control.m_serializer.reset(new ScriptedSerializer("src", calls));
        control.m_deserializer.reset(new ScriptedDeserializer("dst", calls));
        control.m_serializerConnector = control.m_serializer->createConnectorFromSelf();
        control.m_deserializerConnector = control.m_deserializer->createConnectorFromSelf();
        // Making the connectors above is itself recorded. Clearing the log leaves only what
        // happens during destruction for the final check.
        calls->clear();
        ASSERT_EQ(LiveScriptedEndpoints::live(), 2);
    }
    EXPECT_TRUE(calls->calls().empty());
    EXPECT_EQ(LiveScriptedEndpoints::live(), 0);
    EXPECT_EQ(LiveTestConnectors::live(), 0);
}

TEST(HaulRun, IdleControlCopiesShareConnectionInfosAndCopyTheProtocolText) {
    ScriptedControl control;
    RunInputs inputs;
    // A full run comes first, so the control being copied holds both connection infos but no
    // endpoints.
    ASSERT_EQ(control.start(inputs.srcInfo, inputs.srcParams, inputs.dstInfo, inputs.dstParams), 0);
    control.m_transferProtocol = "tcp";

    ScriptedControl copy(control);
    // Assignment starts from a default-built control, so copy construction and copy assignment are
    // held to the same expectations.
    ScriptedControl assigned;
    assigned = control;
    for (ScriptedControl* other : {&copy, &assigned}) {
        EXPECT_EQ(other->m_srcConnectionInfo.get(), inputs.srcInfo.get());
        EXPECT_EQ(other->m_dstConnectionInfo.get(), inputs.dstInfo.get());
        EXPECT_FALSE(other->m_serializer);
        EXPECT_FALSE(other->m_deserializer);
        EXPECT_EQ(other->m_transferProtocol, "tcp");
    }
    // The four owners are the inputs, the control, the copy and the assigned control. Any other
    // count would mean that an info was cloned or that an extra reference was kept.
    EXPECT_EQ(inputs.srcInfo.use_count(), 4);
    // Changing the original after copying shows that the text, unlike the infos, is separate in
    // each control.
    control.m_transferProtocol = "changed";
    EXPECT_EQ(copy.m_transferProtocol, "tcp");
    EXPECT_EQ(assigned.m_transferProtocol, "tcp");
}

TEST(HaulRun, ControlWithoutAccessProviderRunsAgain) {
    LogCapture logs;
    ScriptedControl control;
    EXPECT_FALSE(control.getAccessProvider());
    RunInputs inputs;
    EXPECT_EQ(control.start(inputs.srcInfo, inputs.srcParams, inputs.dstInfo, inputs.dstParams), 0);
    // Only the script changes; the control is the same object, so the second run has to work from
    // the state the first one left.
    control.script().process = Step::fail(4, "second run broke");
    // New inputs make the later comparison meaningful: with the old ones, infos left over from the
    // first run would pass as well.
    RunInputs second;
    EXPECT_EQ(control.start(second.srcInfo, second.srcParams, second.dstInfo, second.dstParams), 4);
    EXPECT_EQ(control.commandsEnded(), 2);
    EXPECT_EQ(control.m_srcConnectionInfo, second.srcInfo);
    // The call log is not cleared between runs, so two process entries show that each start()
    // reached process() once.
    EXPECT_EQ(control.callLog().find("control", "process").size(), 2u);
}

} // namespace
