// SPDX-License-Identifier: Apache-2.0
// The request modifiers of both instantiations: what every option writes into the request
// context (and what it leaves alone), the local variant's no-op options and transactions,
// the references the context takes and drops, and the pointer every option returns.
#include "tests/request/RequestTestSubjects.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace XRWTest;
using boost::intrusive_ptr;
using XRW::XRWConnectionPrototype;
using XRW::XRWHaulControl;
using XRW::XRWHaulSerializerBasePrototype;
using XRW::XRWRequestHandlerPrototype;
using XRW::XRWRequestModificator;
using XRW::XRWRequestModificatorImpl;
using XRW::XRWRequestModificatorLocal;

// Checks the request options on three kinds of request object: a local control, a local endpoint
// and a generic endpoint. A table pairs each option call with an edit of a context snapshot. The
// main typed test puts a known state into the context, snapshots it, applies the edit, makes the
// call and compares the whole context with the result. Small subject types give the typed tests
// one way to reach the interface, the expected pointer and the context. The remaining tests follow
// reference counts, transactions and copies, where the counts rely on the test knowing every
// holder.
static_assert(std::is_abstract<XRWRequestModificator<XRWHaulControl>>::value, "interface");
static_assert(std::is_abstract<XRWRequestModificatorImpl<XRWHaulControl>>::value,
              "transactions and getThis stay abstract in the generic implementation");
static_assert(std::is_abstract<XRWRequestModificatorLocal<XRWHaulSerializerBasePrototype>>::value,
              "getThis stays abstract in the local variant");
static_assert(std::is_abstract<XRWHaulControl>::value, "a concrete control supplies getThis");
// Both endpoints are created with new by the subjects below, so a pure virtual function added to
// one of their bases needs a body in them too.
static_assert(!std::is_abstract<TestLocalEndpoint>::value &&
                  !std::is_abstract<TestGenericEndpoint>::value,
              "an abstract T joined with the implementation is complete");
static_assert(!std::is_default_constructible<XRWRequestModificatorLocal<XRWHaulControl>>::value,
              "a local modifier is always made with an access provider");

// Every field of a context, read or written by the modifiers or not, so that a case can
// show it touched exactly the fields it should.
struct ContextFields {
    // A raw address is enough to compare identity, and it takes no reference, so a snapshot
    // doesn't disturb the counts that the tests check.
    const void* handler;
    bool timeoutFlag;
    bool exclusive;
    bool progress;
    bool log;
    std::int32_t timeout;
    std::int32_t priority;
    std::string remote;
    bool remoteFlag;
    std::string callId;
    std::string session;
    const void* connection;
    bool sync;
    bool store;
    // The framework's own fields, which no option may touch.
    std::string name;
    std::int32_t commandCount;
    bool cancelled;
    bool completed;
    std::int32_t lastCode;

    // The values are matched to the members by position. Neighbouring flags have the same type, so
    // a swapped pair would still compile; a new field must go to the same place in both lists.
    static ContextFields of(const Context& c) {
        return ContextFields{
            c.m_handler.get(), c.m_timeoutFlag,      c.m_exclusive, c.m_progress,   c.m_log,
            c.m_timeout,       c.m_priority,         c.m_remote,    c.m_remoteFlag, c.m_callId,
            c.m_session,       c.m_connection.get(), c.m_sync,      c.m_store,      c.m_name,
            c.m_commandCount,  c.m_cancelled,        c.m_completed, c.m_lastCode};
    }

    // A field left out here could change without failing a case, so a new member of the struct
    // must be compared here as well.
    friend bool operator==(const ContextFields& a, const ContextFields& b) {
        return a.handler == b.handler && a.timeoutFlag == b.timeoutFlag &&
               a.exclusive == b.exclusive && a.progress == b.progress && a.log == b.log &&
               a.timeout == b.timeout && a.priority == b.priority && a.remote == b.remote &&
               a.remoteFlag == b.remoteFlag && a.callId == b.callId && a.session == b.session &&
               a.connection == b.connection && a.sync == b.sync && a.store == b.store &&
               a.name == b.name && a.commandCount == b.commandCount && a.cancelled == b.cancelled &&
               a.completed == b.completed && a.lastCode == b.lastCode;
    }
    // GoogleTest prints both snapshots with this operator when they differ, which shows the field
    // an option wrongly wrote or missed.
    friend std::ostream& operator<<(std::ostream& out, const ContextFields& f) {
        return out << "{handler=" << f.handler << " timeoutFlag=" << f.timeoutFlag
                   << " exclusive=" << f.exclusive << " progress=" << f.progress << " log=" << f.log
                   << " timeout=" << f.timeout << " priority=" << f.priority << " remote=\""
                   << f.remote << "\" remoteFlag=" << f.remoteFlag << " callId=\"" << f.callId
                   << "\" session=\"" << f.session << "\" connection=" << f.connection
                   << " sync=" << f.sync << " store=" << f.store << " name=\"" << f.name
                   << "\" commandCount=" << f.commandCount << " cancelled=" << f.cancelled
                   << " completed=" << f.completed << " lastCode=" << f.lastCode << "}";
    }
};

// The handlers and connections the cases pass; h0 and c0 are what a prior state holds.
struct Handles {
    // Each object starts with this one reference. A count of 2 in a test therefore means that
    // exactly one other holder, normally a context, has taken it.
    boost::intrusive_ptr<RecordingHandler> h0{new RecordingHandler()};
    boost::intrusive_ptr<RecordingHandler> h1{new RecordingHandler()};
    boost::intrusive_ptr<RecordingHandler> h2{new RecordingHandler()};
    boost::intrusive_ptr<TestConnection> c0{new TestConnection()};
    boost::intrusive_ptr<TestConnection> c1{new TestConnection()};
};

// Two opposite states written into the context before a case, so that every value a case
// writes differs from the prior one in at least one of them.
void writePriorA(Context& c, Handles& h) {
    // No option case passes h0 or c0, so a handler or connection written by a case can't be
    // mistaken for the prior one. For priority(0) this state is the telling one: 3 must become 0,
    // while the other state already holds 0.
    c.m_handler = h.h0;
    c.m_timeoutFlag = true;
    c.m_exclusive = false;
    c.m_progress = false;
    c.m_log = true;
    c.m_timeout = 77;
    c.m_priority = 3;
    c.m_remote = "prior-remote";
    c.m_remoteFlag = false;
    c.m_callId = "prior-call";
    c.m_session = "prior-session";
    c.m_connection = h.c0;
    c.m_sync = true;
    c.m_store = false;
}

// The handles are not needed here, but the parameter keeps the signature equal to that of
// writePriorA, so that both fit one function pointer type.
void writePriorB(Context& c, Handles&) {
    // Starting with no handler shows that an option can store one where none was held. The flags
    // are the reverse of state A: log(true) changes nothing there but must turn false into true
    // here.
    c.m_handler.reset();
    c.m_timeoutFlag = false;
    c.m_exclusive = true;
    c.m_progress = true;
    c.m_log = false;
    c.m_timeout = 0;
    c.m_priority = 0;
    c.m_remote = "";
    c.m_remoteFlag = true;
    c.m_callId = "";
    c.m_session = "";
    c.m_connection.reset();
    c.m_sync = false;
    c.m_store = true;
}

// One option call and the fields it writes. `remoteOnly` options record nothing on a
// local object.
template <class T> struct OptionCase {
    const char* name;
    bool remoteOnly;
    // Takes the interface, not the concrete class, so the call goes through virtual dispatch. The
    // handles come in at call time, which lets one table serve any fixture.
    std::function<T*(XRWRequestModificator<T>&, Handles&)> apply;
    // Edits a snapshot of the prior state, so a field it doesn't mention is claimed to be
    // unchanged.
    std::function<void(ContextFields&, Handles&)> expect;
};

// Builds the table for one result type T. The lambdas capture nothing, so a row has no state that
// could carry over from one run to the next. A new option needs a row whose edit names every field
// it writes, and must be marked remoteOnly if local objects ignore it.
template <class T> std::vector<OptionCase<T>> optionCases() {
    using M = XRWRequestModificator<T>;
    using F = ContextFields;
    return {
        {"async(h1, \"call-1\")", false, [](M& m, Handles& h) { return m.async(h.h1, "call-1"); },
         [](F& f, Handles& h) {
             f.handler = h.h1.get();
             f.callId = "call-1";
             // async and sync write the same handler and call id fields; this flag is what tells
             // them apart afterwards.
             f.sync = false;
         }},
        {"async(h1, \"\") keeps the call id", false,
         [](M& m, Handles& h) { return m.async(h.h1, ""); },
         [](F& f, Handles& h) {
             // The call id is not edited here, so the case demands that the prior one survives,
             // "prior-call" when starting from state A.
             f.handler = h.h1.get();
             f.sync = false;
         }},
        {"sync(h2, \"call-2\")", false, [](M& m, Handles& h) { return m.sync(h.h2, "call-2"); },
         [](F& f, Handles& h) {
             f.handler = h.h2.get();
             f.callId = "call-2";
             f.sync = true;
         }},
        {"sync(null, \"\") stores a null handler", false,
         [](M& m, Handles&) {
             return m.sync(boost::intrusive_ptr<XRWRequestHandlerPrototype>(), "");
         },
         [](F& f, Handles&) {
             // A null handler is a value to store, not a request to leave the field alone: from
             // state A, h0 must be gone afterwards.
             f.handler = nullptr;
             f.sync = true;
         }},
        {"timeout(-1, false)", false, [](M& m, Handles&) { return m.timeout(-1, false); },
         [](F& f, Handles&) {
             // The negative number must arrive as given, neither clamped nor replaced by a
             // default.
             f.timeout = -1;
             f.timeoutFlag = false;
         }},
        {"timeout(30000, true)", false, [](M& m, Handles&) { return m.timeout(30000, true); },
         [](F& f, Handles&) {
             f.timeout = 30000;
             f.timeoutFlag = true;
         }},
        {"remote(\"host-a\", true)", true, [](M& m, Handles&) { return m.remote("host-a", true); },
         [](F& f, Handles&) {
             // On a local object this edit is skipped, and from state A the context must still
             // hold "prior-remote" and false.
             f.remote = "host-a";
             f.remoteFlag = true;
         }},
        {"remote(\"\", false)", true, [](M& m, Handles&) { return m.remote("", false); },
         [](F& f, Handles&) {
             f.remote = "";
             f.remoteFlag = false;
         }},
        {"priority(-5)", false, [](M& m, Handles&) { return m.priority(-5); },
         [](F& f, Handles&) { f.priority = -5; }},
        {"priority(0)", false, [](M& m, Handles&) { return m.priority(0); },
         [](F& f, Handles&) { f.priority = 0; }},
        {"exclusive()", true, [](M& m, Handles&) { return m.exclusive(); },
         [](F& f, Handles&) { f.exclusive = true; }},
        {"connection(c1)", true, [](M& m, Handles& h) { return m.connection(h.c1); },
         [](F& f, Handles& h) { f.connection = h.c1.get(); }},
        {"connection(null)", true,
         [](M& m, Handles&) {
             return m.connection(boost::intrusive_ptr<XRWConnectionPrototype>());
         },
         [](F& f, Handles&) { f.connection = nullptr; }},
        {"progress(true)", false, [](M& m, Handles&) { return m.progress(true); },
         [](F& f, Handles&) { f.progress = true; }},
        {"progress(false)", false, [](M& m, Handles&) { return m.progress(false); },
         [](F& f, Handles&) { f.progress = false; }},
        {"log(true)", false, [](M& m, Handles&) { return m.log(true); },
         [](F& f, Handles&) { f.log = true; }},
        {"log(false)", false, [](M& m, Handles&) { return m.log(false); },
         [](F& f, Handles&) { f.log = false; }},
        {"session(\"s-1\")", true, [](M& m, Handles&) { return m.session("s-1"); },
         [](F& f, Handles&) { f.session = "s-1"; }},
        {"session(\"\")", true, [](M& m, Handles&) { return m.session(""); },
         [](F& f, Handles&) { f.session = ""; }},
        {"store()", false, [](M& m, Handles&) { return m.store(); },
         [](F& f, Handles&) { f.store = true; }},
    };
}

// What the typed tests need of a request object: its interface, the pointer getThis must
// give, and its context.
struct ControlSubject {
    using T = XRWHaulControl;
    // Decides whether the edits of remoteOnly rows are applied to the expected snapshot, and which
    // reference counts the connection test demands.
    static constexpr bool recordsRemoteOptions = false;
    // Compared with the context's m_name, to show which createContext made it.
    static constexpr const char* contextName = "XRWRequestLocal";

    std::unique_ptr<TestControl> object{new TestControl()};

    // Handing out the base reference makes the typed tests call the options as a user of the
    // interface would.
    XRWRequestModificator<T>& modificator() { return *object; }
    // The conversion to T* happens here, so a test compares two T pointers even if the T part does
    // not start at the object's own address.
    T* self() { return object.get(); }
    // The returned pointer holds a reference of its own, so a test that stores it keeps the
    // context alive, but adds nothing to the counts of the handler or connection inside.
    boost::intrusive_ptr<Context> context() { return object->context(); }
};

// Runs the local implementation with a serializer as T, where ControlSubject runs it with a
// control. Differences between the two point to T, not to the option code.
struct LocalEndpointSubject {
    using T = XRWHaulSerializerBasePrototype;
    static constexpr bool recordsRemoteOptions = false;
    static constexpr const char* contextName = "XRWRequestLocal";

    boost::intrusive_ptr<TestLocalEndpoint> object{new TestLocalEndpoint()};

    XRWRequestModificator<T>& modificator() { return *object; }
    T* self() { return object.get(); }
    boost::intrusive_ptr<Context> context() { return object->context(); }
};

// Has the same T as LocalEndpointSubject but the implementation that records the remote options,
// so the remoteOnly rows do change its context.
struct GenericEndpointSubject {
    using T = XRWHaulSerializerBasePrototype;
    static constexpr bool recordsRemoteOptions = true;
    static constexpr const char* contextName = ""; // the request base's own createContext

    boost::intrusive_ptr<TestGenericEndpoint> object{new TestGenericEndpoint()};

    XRWRequestModificator<T>& modificator() { return *object; }
    T* self() { return object.get(); }
    boost::intrusive_ptr<Context> context() { return object->context(); }
};

struct SubjectNames {
    // GoogleTest calls this for each type in a list and uses the result in the suite name. The
    // index isn't needed, because the type decides.
    template <class S> static std::string GetName(int) {
        if (std::is_same<S, ControlSubject>::value) {
            return "LocalControl";
        }
        if (std::is_same<S, LocalEndpointSubject>::value) {
            return "LocalEndpoint";
        }
        // Whatever is not matched above gets this name, so a further subject needs a branch of its
        // own.
        return "GenericEndpoint";
    }
};

template <class S> class RequestModificatorTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so the counts start afresh. The tests write
    // this->handles because the base class depends on the type parameter.
    Handles handles;
};
using AllSubjects = ::testing::Types<ControlSubject, LocalEndpointSubject, GenericEndpointSubject>;
TYPED_TEST_SUITE(RequestModificatorTest, AllSubjects, SubjectNames);

// A separate fixture, since transactions that return 0 and change nothing are promised only for
// the local variant; the generic endpoint supplies its own.
template <class S> class LocalModificatorTest : public ::testing::Test {
protected:
    Handles handles;
};
using LocalSubjects = ::testing::Types<ControlSubject, LocalEndpointSubject>;
TYPED_TEST_SUITE(LocalModificatorTest, LocalSubjects, SubjectNames);

// Through the interface pointer of a class that joins an abstract T with the
// implementation, each option reaches the implementation (it writes its fields, and on a
// local object the remote-only ones write nothing) and returns what T's getThis gives.
TYPED_TEST(RequestModificatorTest, EachOptionWritesExactlyItsFieldsAndReturnsGetThis) {
    using T = typename TypeParam::T;
    using Prior = void (*)(Context&, Handles&);
    const Prior priors[] = {&writePriorA, &writePriorB};
    for (std::size_t p = 0; p < 2; ++p) {
        for (const OptionCase<T>& option : optionCases<T>()) {
            SCOPED_TRACE(std::string(option.name) + (p == 0 ? " from prior A" : " from prior B"));
            // A new subject for each row keeps the fields written by one option out of the next
            // row's starting state.
            TypeParam subject;
            boost::intrusive_ptr<Context> context = subject.context();
            priors[p](*context, this->handles);
            // The snapshot must come after the prior state is written and before the call, or the
            // edit would start from the wrong values.
            ContextFields expected = ContextFields::of(*context);
            // For remote("host-a", true) from state A, the generic endpoint expects "host-a" and
            // true, while both local subjects expect the prior values untouched.
            if (!option.remoteOnly || TypeParam::recordsRemoteOptions) {
                option.expect(expected, this->handles);
            }

            T* result = option.apply(subject.modificator(), this->handles);

            EXPECT_EQ(result, subject.self());
            // Without this check, an option that swapped in a new context could go unnoticed,
            // since the comparison below reads the one fetched before the call.
            EXPECT_EQ(subject.context(), context) << "the options wrote into another context";
            EXPECT_EQ(ContextFields::of(*context), expected);
        }
    }
}

TYPED_TEST(RequestModificatorTest, OptionsAccumulateInOneContextAndChainOnTheReturnedPointer) {
    TypeParam subject;
    Handles& h = this->handles;
    // Only the first call goes through the interface reference. The others use the T pointer just
    // returned, so T itself must offer the options.
    auto* result = subject.modificator()
                       .timeout(5, true)
                       ->priority(7)
                       ->log(true)
                       ->progress(true)
                       ->store()
                       ->async(h.h1, "chained");
    EXPECT_EQ(result, subject.self());
    boost::intrusive_ptr<Context> context = subject.context();
    EXPECT_EQ(context->m_timeout, 5);
    EXPECT_TRUE(context->m_timeoutFlag);
    EXPECT_EQ(context->m_priority, 7);
    EXPECT_TRUE(context->m_log);
    EXPECT_TRUE(context->m_progress);
    EXPECT_TRUE(context->m_store);
    EXPECT_EQ(context->m_handler, h.h1);
    EXPECT_EQ(context->m_callId, "chained");
    // async is the last link of the chain, so its value for this flag is the one that remains.
    EXPECT_FALSE(context->m_sync);
    EXPECT_EQ(context->m_name, TypeParam::contextName)
        << "the context was not made by the expected createContext";
}

TYPED_TEST(RequestModificatorTest, LaterHandlerReplacesTheEarlierOneAndReleasesIt) {
    TypeParam subject;
    Handles& h = this->handles;
    subject.modificator().async(h.h1, "first-call");
    // h1 goes from 1 to 2 here and back to 1 when sync puts h2 in its place; h2 then makes the
    // same round trip when null replaces it.
    EXPECT_EQ(h.h1->refCount(), 2) << "the context holds one reference, the test the other";

    subject.modificator().sync(h.h2, "");

    boost::intrusive_ptr<Context> context = subject.context();
    EXPECT_EQ(context->m_handler, h.h2);
    // The id from the first call outlives the handler it was given with, because the second call
    // supplies no new one.
    EXPECT_EQ(context->m_callId, "first-call");
    EXPECT_TRUE(context->m_sync);
    EXPECT_EQ(h.h1->refCount(), 1) << "the context still holds the replaced handler";
    EXPECT_EQ(h.h2->refCount(), 2);

    subject.modificator().sync(boost::intrusive_ptr<XRWRequestHandlerPrototype>(), "");
    // `context` was fetched before this last call and still shows its effect, so the option wrote
    // into the same context.
    EXPECT_FALSE(context->m_handler);
    EXPECT_EQ(h.h2->refCount(), 1);
}

// A connection is kept by the generic implementation (and released when replaced) and is
// never kept by a local object.
TYPED_TEST(RequestModificatorTest, ConnectionIsKeptOnlyWhereItIsRecorded) {
    TypeParam subject;
    Handles& h = this->handles;
    ASSERT_EQ(h.c1->refCount(), 1);

    // The count of c1 runs 1, 2, 1 on the generic endpoint and stays at 1 on the local subjects.
    subject.modificator().connection(h.c1);

    if (TypeParam::recordsRemoteOptions) {
        EXPECT_EQ(subject.context()->m_connection, h.c1);
        EXPECT_EQ(h.c1->refCount(), 2);
    } else {
        EXPECT_FALSE(subject.context()->m_connection);
        EXPECT_EQ(h.c1->refCount(), 1) << "a local object kept the connection";
    }

    // Null must be accepted by both variants: it releases c1 where that was recorded and finds
    // nothing to release on a local object.
    subject.modificator().connection(boost::intrusive_ptr<XRWConnectionPrototype>());
    EXPECT_FALSE(subject.context()->m_connection);
    EXPECT_EQ(h.c1->refCount(), 1);
}

TYPED_TEST(RequestModificatorTest, DestroyingTheObjectReleasesWhatItsContextHeld) {
    // The handles belong to the fixture and outlive the inner scope, so their counts can still be
    // read once the subject is gone.
    Handles& h = this->handles;
    {
        TypeParam subject;
        subject.modificator().async(h.h1, "id")->connection(h.c1);
        // Writing to the field directly puts a connection even into a local context, whose option
        // would ignore it. On the generic endpoint it also pushes out c1. The temporary pointer
        // from context() is gone by the end of the statement and can't keep the context alive.
        subject.context()->m_connection = h.c0; // a connection set by the framework itself
    }
    EXPECT_EQ(h.h1->refCount(), 1);
    EXPECT_EQ(h.c1->refCount(), 1);
    EXPECT_EQ(h.c0->refCount(), 1);
}

TYPED_TEST(LocalModificatorTest, TransactionsReturnZeroInAnyOrderAndTouchNothing) {
    TypeParam subject;
    Handles& h = this->handles;
    boost::intrusive_ptr<Context> context = subject.context();
    // State A holds a handler, a connection and other values that are easy to recognise, so a
    // transaction call that cleared or replaced one would show in the comparison.
    writePriorA(*context, h);
    const ContextFields before = ContextFields::of(*context);

    EXPECT_EQ(
        subject.modificator().endTransaction(boost::intrusive_ptr<XRWRequestHandlerPrototype>()), 0)
        << "null handler, no transaction begun";
    EXPECT_EQ(subject.modificator().endTransaction(h.h1), 0);
    // Two begins in a row followed by one end must also return 0, so no pairing or nesting is
    // demanded of the caller.
    EXPECT_EQ(subject.modificator().beginTransaction(), 0);
    EXPECT_EQ(subject.modificator().beginTransaction(), 0);
    EXPECT_EQ(subject.modificator().endTransaction(h.h2), 0);

    EXPECT_EQ(ContextFields::of(*context), before);
    EXPECT_EQ(h.h1->refCount(), 1) << "endTransaction kept its handler";
    EXPECT_EQ(h.h2->refCount(), 1) << "endTransaction kept its handler";
}

TEST(GenericModificator, TransactionsAreTheConcreteClasssOwn) {
    boost::intrusive_ptr<TestGenericEndpoint> endpoint(new TestGenericEndpoint());
    // Calling through the interface shows that the overrides of the concrete endpoint are reached.
    // Its counters at 1 mean that each call arrived once.
    XRWRequestModificator<XRWHaulSerializerBasePrototype>& m = *endpoint;
    EXPECT_EQ(m.beginTransaction(), 0);
    EXPECT_EQ(m.endTransaction(boost::intrusive_ptr<XRWRequestHandlerPrototype>()), 0);
    EXPECT_EQ(endpoint->transactionsBegun, 1);
    EXPECT_EQ(endpoint->transactionsEnded, 1);
}

TEST(ControlModificator, EveryOptionAsksGetThisOnceForItsResult) {
    Handles h;
    for (const OptionCase<XRWHaulControl>& option : optionCases<XRWHaulControl>()) {
        SCOPED_TRACE(option.name);
        // The counter belongs to the control, so each option gets a new one and must bring it to
        // exactly 1. Options that record nothing on a local object are included, since they still
        // have to return the pointer.
        TestControl control;
        XRWRequestModificator<XRWHaulControl>& m = control;
        option.apply(m, h);
        EXPECT_EQ(control.getThisCalls, 1);
    }
}

// The control is copyable: a copy (and an assignment target) carries the options that
// were set at that moment in a context of its own.
TEST(ControlModificator, CopyKeepsTheOptionsInAContextOfItsOwn) {
    struct Way {
        const char* name;
        // Returns the copy on the heap, so that the test can destroy it early and watch its
        // reference go.
        std::function<std::unique_ptr<TestControl>(const TestControl&)> copy;
    };
    const Way ways[] = {
        {"copy construction",
         [](const TestControl& source) {
             return std::unique_ptr<TestControl>(new TestControl(source));
         }},
        {"assignment",
         [](const TestControl& source) {
             std::unique_ptr<TestControl> target(new TestControl());
             // The target gets options that disagree with the source, so assignment has to replace
             // them: 99 must become 4, and log must become true.
             target->priority(99)->log(false);
             *target = source;
             return target;
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Handles h;
        TestControl source;
        source.timeout(12, true)->priority(4)->log(true)->sync(h.h1, "source-call");

        std::unique_ptr<TestControl> copy = way.copy(source);

        // Asserted rather than expected, because with a shared context the checks below would say
        // nothing about independence.
        ASSERT_NE(copy->context(), source.context());
        EXPECT_EQ(ContextFields::of(*copy->context()), ContextFields::of(*source.context()));
        // The three holders are the test, the source's context and the copy's context.
        EXPECT_EQ(h.h1->refCount(), 3);
        // Each side now changes a field that is then read on the other: the source must keep
        // priority 4, and the copy must keep timeout 12.
        copy->priority(8);
        source.timeout(1, false);
        EXPECT_EQ(source.context()->m_priority, 4);
        EXPECT_EQ(copy->context()->m_timeout, 12);
        // Destroying the copy gives back only its own reference, which leaves the test and the
        // source.
        copy.reset();
        EXPECT_EQ(h.h1->refCount(), 2);
    }
}

} // namespace
