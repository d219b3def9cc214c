// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWParameters.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace XRW {

namespace {

// The schema's readers throw std::invalid_argument for a value they cannot read; after
// check() that can only mean the module asked for an undeclared key or the wrong type.
template <class Read> auto checkedRead(const std::string& key, Read read) -> decltype(read()) {
    // Only std::invalid_argument is translated; anything else `read` throws passes through. An
    // optional key that is absent and has no default also ends up here, so a module calls has()
    // before reading one.
    try {
        return read();
    } catch (const std::invalid_argument& error) {
        throw std::logic_error("a module read parameter '" + key + "' it did not declare as " +
                               "that type: " + error.what());
    }
}

} // namespace

XRWParameters::XRWParameters(XRWParameterSchema schema, XRWParameterRecord record)
    : m_schema(std::move(schema))
    , m_record(std::move(record)) {}

std::optional<XRWParameters> XRWParameters::check(const XRWParameterSchema& schema,
                                                  const XRWParameterRecord& record,
                                                  XRWStatus* status) {
    std::string error;
    // Has to come before withDefaults(), which copies unknown keys along instead of rejecting
    // them.
    if (!schema.validate(record, &error)) {
        if (status != nullptr) {
            *status = XRWStatus::failure(EINVAL, error);
        }
        return std::nullopt;
    }
    // Clears a failure the caller's status may still hold from earlier use.
    if (status != nullptr) {
        *status = XRWStatus();
    }
    // The result keeps its own schema and completed record, so later changes to the arguments do
    // not reach it. With `sync` defaulting to "yes", a record holding only `path` is stored with
    // both keys, and has("sync") is then true.
    return XRWParameters(schema, schema.withDefaults(record));
}

bool XRWParameters::has(const std::string& key) const {
    // Throwing here keeps a misspelt key from passing for an optional one that was left out.
    if (m_schema.find(key) == nullptr) {
        throw std::logic_error("a module asked for parameter '" + key + "' it did not declare");
    }
    return m_record.has(key);
}

std::string XRWParameters::text(const std::string& key) const {
    return checkedRead(key, [&] { return m_schema.getText(m_record, key); });
}

std::int64_t XRWParameters::integer(const std::string& key) const {
    return checkedRead(key, [&] { return m_schema.getInteger(m_record, key); });
}

std::uint64_t XRWParameters::size(const std::string& key) const {
    return checkedRead(key, [&] { return m_schema.getSize(m_record, key); });
}

bool XRWParameters::flag(const std::string& key) const {
    return checkedRead(key, [&] { return m_schema.getFlag(m_record, key); });
}

} // namespace XRW
