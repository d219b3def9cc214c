// SPDX-License-Identifier: Apache-2.0
// The streaming haul control: runs the data transfer of a haul for its module, with the
// data thread, the unblocking, cancellation, deadlines, progress and cause naming.
#pragma once

#include "xrw/haul/XRWHaulControl.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWExport.h"

namespace XRW {

// A module's control derives from this class and implements createSerializer and
// createDeserializer, returning endpoints that are also an XRWStreamSource (the serializer)
// and an XRWStreamSink (the deserializer), usually built on XRWStreamSerializerLocal and
// XRWStreamDeserializerLocal. start() stays the haul run (create, connect, init, process,
// finish, end the command); process() does the transfer:
//
//  1. Fails with -1 when an endpoint is not a stream source or sink, or gave no connector;
//     with the run's cancellation code and text when the request is already cancelled.
//  2. Takes the run's token (beginRun(): a child of the request's getCancellation(), with
//     the request's timeout(value, ...) armed as a deadline of `value` seconds; value <= 0:
//     none) and opens the source, then the sink (XRWStreamSource::open, XRWStreamSink::open)
//     with it armed: a failed open ends the run with its code and text, or with the cancel's
//     or the deadline's when one ended the run meanwhile.
//  3. Connects the connectors into one channel and runs source.send(out) on a thread the
//     library owns, writing through an XRWBufferedChannelEnd over the channel's source end,
//     which it flushes and then ends (the sink sees end of stream); runs sink.receive(in)
//     on the calling thread. Each side's context gives the descriptor behind its end
//     (XRWStreamContext::descriptorEnd(), see XRWStreamDescriptorEnd) for moving file bytes
//     in the kernel, and the sink's the source's expectedSize().
//  4. When either side fails the run's token is cancelled with Reason::Failed, so a side
//     polling its wake descriptor wakes; when the run is cancelled (cancel(), the deadline,
//     a failed side) both channel ends are shut down, so every blocked transfer on them
//     returns at once. Descriptors are closed only once no thread can use them.
//  5. Joins the data thread on every path, exceptions included.
//  6. When both sides succeeded and the run was not cancelled, calls sink.complete().
//  7. Hands the sides' results (XRWStreamResultSource) to a handler that is an
//     XRWStreamResultHandler, on every path once the sides began to open.
//
// The outcome (code, and the calling thread's error text, which start() puts in the run's
// record):
//   the request was cancelled     XRWCancellation::m_cancelledCode, "cancelled"
//   the deadline passed           XRWCancellation::m_timedOutCode, "timed out after N s"
//   a side's open failed          its code and text
//   one side's own resource       that side's code and text (the other side only saw the
//     failed                        channel break, or failed after the run had already
//                                   been ended by the first, and is not named)
//   both sides' own resources     the sink's code; its text, then "; the source also
//     failed                        failed: " and the source's text
//   only the channel failed       the sink's code and text when it failed, else the source's
//   the sink ended early          -1, "the sink stopped reading before the end of the stream"
//                                    and the source's text
//                                 (not when it said XRWStreamContext::setRestNotWanted():
//                                 the source is stopped and the run goes on to complete())
//   complete() failed             its code and text
//   otherwise                     0
// A side "only saw the channel break" when one of its transfers on the channel failed.
// An exception from send() is carried to the calling thread and rethrown there after the
// join; one from receive() or complete() leaves process() after the join; when both sides
// throw, the calling thread's exception is the one that leaves and the other is dropped.
//
// Progress: the sides' reports (XRWStreamContext) go to the handler set on this control
// with sync(...) or async(...), at most one per m_progressIntervalMs for the two sides
// together, plus the run's last report when the data transfer ends; progress(false) turns
// them off (progress(true) back on; on by default). A report may reach the handler on the
// data thread; reports and phases never overlap. A handler that also derives from
// XRWStreamPhaseHandler gets the sides' phases.
//
// log(...) and priority(...) are recorded in the request and do nothing else here.
//
// cancel() may be called from any thread at any time, also before start() (the run then
// ends at once with the cancelled outcome, after the endpoints were made and finished) and
// after it (no effect on a finished run; every later run is cancelled, since a cancelled
// request stays cancelled: run a copy). Held through shared_ptr; one run at a time.
class XRW_KIT_API XRWStreamHaulControl : public XRWHaulControl {
public:
    // The shortest interval between two progress reports passed to the handler, in
    // milliseconds (an enumerator, so that using it makes no object to share).
    enum : int { m_progressIntervalMs = 100 };

    explicit XRWStreamHaulControl(boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                      boost::intrusive_ptr<XRWAccessProviderPrototype>());
    XRWStreamHaulControl(const XRWStreamHaulControl& other);
    XRWStreamHaulControl& operator=(const XRWStreamHaulControl& other);
    ~XRWStreamHaulControl() override;

    // Records the option as the base does, and turns this control's progress reports on or
    // off.
    XRWHaulControl* progress(bool flag) override;

protected:
    int process() final;
    XRWHaulControl* getThis() override;

    // Makes the run's token: a child of getCancellation(), with the request's timeout armed
    // as its deadline, kept until process() ends. A control calls it from createSerializer()
    // (the first step of every run) so the deadline and cancel() also cover the making,
    // create() and init() of the endpoints; process() makes one when no step did. A call
    // replaces the token a run that ended before process() left.
    const boost::intrusive_ptr<XRWCancellation>& beginRun();

private:
    bool m_progressEnabled;
    boost::intrusive_ptr<XRWCancellation> m_run;
};

} // namespace XRW
