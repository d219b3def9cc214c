// SPDX-License-Identifier: Apache-2.0
// One endpoint's parameters after they were checked against its schema: typed readers that
// cannot fail on a value.
#pragma once

#include "xrw/module/XRWParameterRecord.h"
#include "xrw/module/XRWParameterSchema.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <optional>
#include <string>

namespace XRW {

// Made by check() only, so every value it holds was accepted by the schema and every
// declared default is filled in: a reader of a declared key of the right type always
// answers. Asking for a key the schema does not declare, or for a declared key as another
// type, is a fault of the module's code and throws std::logic_error (never a fault of the
// record, which check() already reported).
//
//   const XRWParameters& p = ...;               // given to open()
//   const std::string path = p.text("path");   // Text, Path and Enumeration keys
//   const bool sync = p.flag("sync");
//   if (p.has("limit")) { std::uint64_t limit = p.size("limit"); }
//
// Plain value type; const members may run from any number of threads at once.
class XRW_KIT_API XRWParameters {
public:
    // `record` checked against `schema`: the parameters, or nothing with *status (when not
    // null) a failure with code EINVAL and the schema's first problem as the text.
    static std::optional<XRWParameters> check(const XRWParameterSchema& schema,
                                              const XRWParameterRecord& record, XRWStatus* status);

    // Whether the key has a value (given, or a declared default).
    bool has(const std::string& key) const;
    std::string text(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;
    std::uint64_t size(const std::string& key) const;
    bool flag(const std::string& key) const;

    // The checked record with its defaults, and the schema it was checked against.
    const XRWParameterRecord& record() const { return m_record; }
    const XRWParameterSchema& schema() const { return m_schema; }

private:
    XRWParameters(XRWParameterSchema schema, XRWParameterRecord record);

    XRWParameterSchema m_schema;
    XRWParameterRecord m_record;
};

} // namespace XRW
