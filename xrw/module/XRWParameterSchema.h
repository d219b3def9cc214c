// SPDX-License-Identifier: Apache-2.0
// The declared parameters of one creator: validation, defaults and typed readers.
#pragma once

#include "xrw/module/XRWParameterRecord.h"
#include "xrw/module/XRWParameterSpec.h"
#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace XRW {

// Every key a creator's XRWParameterRecord may hold, in declaration order, so that a host
// can list, check and complete a record without knowing the module:
//
//   XRWParameterSchema schema;
//   schema.add(XRWParameterSpec::path("path", "the file to read").require())
//         .add(XRWParameterSpec::flag("sync", "fsync before reporting success").byDefault("yes"));
//
// add() never throws for a bad declaration (a module declares its schema while it is being
// loaded): the first problem is kept in definitionError(), the declaration is left out, and
// validate() then fails with that text, so a host reports it instead of running.
//
// Messages (each names the key and what it accepts):
//   unknown parameter 'blok' (did you mean 'block'?); known parameters: block, path
//   missing required parameter 'path' (the file to read); expected a path
//   parameter 'count': 'ten' is not an integer; expected an integer from 1 to 16
//   parameter 'count': '99999999999999999999' is out of range; expected an integer ...
//   parameter 'verify': 'md5' is not one of the choices; expected one of: none, sha256
// (see XRWParameterSpec::check for each type's wording).
//
// Plain data: copies are independent and stay valid after the declaring module is gone.
// No lock: const members may run from any number of threads at once.
class XRW_KIT_API XRWParameterSchema {
public:
    XRWParameterSchema() = default;

    // Adds `spec`; a spec that is not well formed, or whose name is taken, is left out and
    // recorded in definitionError() (the first such problem only). Returns this schema.
    XRWParameterSchema& add(XRWParameterSpec spec);

    // The declared specs in declaration order; the declaration named `name`, or null.
    const std::vector<XRWParameterSpec>& specs() const { return m_specs; }
    const XRWParameterSpec* find(const std::string& name) const;
    bool empty() const { return m_specs.empty(); }

    // Empty when every add() succeeded; otherwise why the first failed one did.
    const std::string& definitionError() const { return m_definitionError; }

    // Every problem of `record` against this schema, in a fixed order: the definition error,
    // then unknown keys (in key order), then per spec in declaration order a missing
    // required key or a value it does not accept. Empty when the record is acceptable.
    std::vector<std::string> problems(const XRWParameterRecord& record) const;

    // Whether `record` is acceptable; when it is not and `error` is not null, *error is the
    // first of problems(record).
    bool validate(const XRWParameterRecord& record, std::string* error) const;

    // `record` with every declared default filled in for a key it lacks; other keys are
    // copied as they are (unknown ones too: validate first).
    XRWParameterRecord withDefaults(const XRWParameterRecord& record) const;

    // The value of `key` in `record`, or its default when the record lacks it, read as the
    // spec's type. Throw std::invalid_argument with the message validate() would give when
    // the key is not declared, is absent with no default, or its value is not acceptable;
    // getText also serves Path and Enumeration keys, getInteger Integer keys, getSize Size
    // keys, getFlag Flag keys (asking for another type is std::invalid_argument too).
    std::string getText(const XRWParameterRecord& record, const std::string& key) const;
    std::int64_t getInteger(const XRWParameterRecord& record, const std::string& key) const;
    std::uint64_t getSize(const XRWParameterRecord& record, const std::string& key) const;
    bool getFlag(const XRWParameterRecord& record, const std::string& key) const;

    // A listing for people, one block per spec: name, type, required or default, what it
    // accepts and the description, each line starting with `indent`.
    std::string describe(const std::string& indent = "  ") const;

private:
    std::vector<XRWParameterSpec> m_specs;
    std::string m_definitionError;
};

} // namespace XRW
