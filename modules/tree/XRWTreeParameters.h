// SPDX-License-Identifier: Apache-2.0
// The parameter record of one tree-haul endpoint, checked against its schema when the
// endpoint is initialised.
#pragma once

#include "modules/tree/XRWTreeOutcome.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/module/XRWParameterSchema.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace XRW {

class XRWHaulSerializerBaseParams;

// Holds the record given to init() together with its defaults. load() returns 0, or EINVAL
// with the reason in the error text (a record that is not an XRWParameterRecord, or the
// schema's first problem with it). Results are written back into the caller's record with
// set(). One endpoint, one thread.
class XRWTreeParameters {
public:
    explicit XRWTreeParameters(XRWParameterSchema schema)
        : m_schema(std::move(schema)) {}

    int load(const boost::shared_ptr<XRWHaulSerializerBaseParams>& params, const char* side);

    std::string text(const std::string& key) const { return m_schema.getText(m_values, key); }
    std::int64_t integer(const std::string& key) const {
        return m_schema.getInteger(m_values, key);
    }
    bool flag(const std::string& key) const { return m_schema.getFlag(m_values, key); }
    // Stores a result in the caller's record.
    void set(const std::string& key, std::string value) {
        if (m_record) {
            m_record->set(key, std::move(value));
        }
    }
    // Stores what a walk or a restore did in the caller's record ("entries", "bytes" and
    // "warnings", one a line; each warning is also logged at level 2) and returns its code:
    // 0, or the failure's code with its text as the error text.
    int recordOutcome(const XRWTreeOutcome& outcome);

private:
    XRWParameterSchema m_schema;
    boost::shared_ptr<XRWParameterRecord> m_record;
    XRWParameterRecord m_values;
};

} // namespace XRW
