// SPDX-License-Identifier: Apache-2.0
// A parameter record any host can build: string keys mapped to string values.
#pragma once

#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/runtime/XRWExport.h"

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace XRW {

// The parameters of one endpoint as text, key -> value, for hosts (the runner, an agent, a
// remote peer) that build records for modules they do not know. An endpoint reads it
// through its creator's XRWParameterSchema (validate, withDefaults, the typed readers), or
// builds its own typed record from it. Results a haul hands back to its host ("bytes",
// "digest", ...) are written into the same record with set().
//
// Keys are exact byte strings (case-sensitive). Plain value type with no lock: one thread
// at a time, and a host reads results only after the run that writes them has returned.
class XRW_KIT_API XRWParameterRecord : public XRWHaulSerializerBaseParams {
public:
    using Values = std::map<std::string, std::string>;

    XRWParameterRecord() = default;
    XRWParameterRecord(std::initializer_list<Values::value_type> values);
    explicit XRWParameterRecord(Values values);
    XRWParameterRecord(const XRWParameterRecord&) = default;
    XRWParameterRecord& operator=(const XRWParameterRecord&) = default;
    XRWParameterRecord(XRWParameterRecord&&) = default;
    XRWParameterRecord& operator=(XRWParameterRecord&&) = default;
    ~XRWParameterRecord() override;

    // Stores `value` under `key`, replacing what was there.
    void set(const std::string& key, std::string value);
    // Stores one "KEY=VALUE" as a host reads it from a command line: the key is the text
    // before the first '=', the value all after it (possibly empty, possibly holding '=').
    // False, changing nothing, with *error (when not null) saying why, for text without '='
    // ("'path' is not KEY=VALUE"), an empty key ("'=x' has no key") or a key this record
    // holds already ("parameter 'path' is given twice").
    bool assign(const std::string& assignment, std::string* error);

    // Takes `key` out; false when it was not there.
    bool erase(const std::string& key);

    bool has(const std::string& key) const;
    // The value under `key`, or null when there is none. The pointer stays valid until the
    // key is set, erased or the record is destroyed.
    const std::string* get(const std::string& key) const;
    // Every key and value, in key order.
    const Values& values() const { return m_values; }

    bool operator==(const XRWParameterRecord& other) const { return m_values == other.m_values; }
    bool operator!=(const XRWParameterRecord& other) const { return m_values != other.m_values; }

private:
    Values m_values;
};

} // namespace XRW
