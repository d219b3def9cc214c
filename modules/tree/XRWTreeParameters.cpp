// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeParameters.h"

#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <cerrno>

namespace XRW {

// Ties an endpoint to its caller's record: load checks the record and takes a completed copy for
// the getters to read, and recordOutcome writes the results of the run back into the caller's own
// object. The getters therefore need a load that returned 0.
int XRWTreeParameters::load(const boost::shared_ptr<XRWHaulSerializerBaseParams>& params,
                            const char* side) {
    m_record = boost::dynamic_pointer_cast<XRWParameterRecord>(params);
    if (!m_record) {
        setErrorMessage("the tar %s needs a parameter record (XRWParameterRecord)", side);
        return EINVAL;
    }
    std::string error;
    if (!m_schema.validate(*m_record, &error)) {
        setErrorMessage("the tar %s: %s", side, error.c_str());
        return EINVAL;
    }
    // Assigned only after validation, so a refused record never reaches the getters.
    m_values = m_schema.withDefaults(*m_record);
    return 0;
}

// The amounts and warnings are stored before the code is looked at, so a failed run reports them
// too.
int XRWTreeParameters::recordOutcome(const XRWTreeOutcome& outcome) {
    std::string warnings;
    for (const auto& warning : outcome.warnings) {
        Log.put(2, "[XRWTreeHaul] warning: %s", warning.c_str());
        warnings += warning + "\n";
    }
    set("entries", std::to_string(outcome.entries));
    set("bytes", std::to_string(outcome.dataBytes));
    set("warnings", warnings);
    if (!outcome.ok()) {
        // The text goes through "%s" because entry names in it may contain percent signs.
        setErrorMessage("%s", outcome.error.c_str());
        return outcome.code;
    }
    return 0;
}

} // namespace XRW
