// SPDX-License-Identifier: Apache-2.0
// What the kit's two adapter endpoints share: the module's domain object, its checked
// parameters, and the open-once, close-once rule.
#pragma once

#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/module/XRWParameterSchema.h"
#include "xrw/module/XRWParameters.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/stream/XRWHaulResults.h"
#include "xrw/stream/XRWStreamContext.h"

#include <boost/shared_ptr.hpp>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

namespace XRW {

// `Domain` is XRWHaulSource or XRWHaulSink. Used by the adapter that owns it, on the thread
// that runs the haul (send/receive run on theirs, after open and before close).
template <class Domain> class XRWStreamDomainEndpoint {
public:
    XRWStreamDomainEndpoint(std::unique_ptr<Domain> domain, XRWParameterSchema schema)
        : m_domain(std::move(domain))
        , m_schema(std::move(schema)) {}
    ~XRWStreamDomainEndpoint() { close(); }

    XRWStreamDomainEndpoint(const XRWStreamDomainEndpoint&) = delete;
    XRWStreamDomainEndpoint& operator=(const XRWStreamDomainEndpoint&) = delete;

    Domain& domain() { return *m_domain; }
    const Domain& domain() const { return *m_domain; }

    // The record given to init() checked against the schema; a record of another type, or
    // one the schema refuses, fails with EINVAL and says why.
    XRWStatus accept(const boost::shared_ptr<XRWHaulSerializerBaseParams>& params) {
        const XRWParameterRecord* record = dynamic_cast<const XRWParameterRecord*>(params.get());
        if (record == nullptr) {
            return XRWStatus::failure(EINVAL, "the parameters are not a record of text keys "
                                              "(XRWParameterRecord)");
        }
        XRWStatus status;
        m_parameters = XRWParameters::check(m_schema, *record, &status);
        return status;
    }

    // Opens the domain object once; later calls give the first outcome.
    XRWStatus open(XRWStreamContext& context) {
        if (!m_opened) {
            m_opened = true;
            m_openStatus = m_parameters
                               ? m_domain->open(*m_parameters, context)
                               : XRWStatus::failure(-1, "the endpoint was opened before init()");
        }
        return m_openStatus;
    }
    bool openedWell() const { return m_opened && m_openStatus.ok(); }

    void results(XRWHaulResults& results) const {
        if (m_opened) {
            m_domain->results(results);
        }
    }

    void close() {
        if (!m_closed) {
            m_closed = true;
            m_domain->close();
        }
    }

private:
    std::unique_ptr<Domain> m_domain;
    XRWParameterSchema m_schema;
    std::optional<XRWParameters> m_parameters;
    bool m_opened = false;
    bool m_closed = false;
    XRWStatus m_openStatus;
};

} // namespace XRW
