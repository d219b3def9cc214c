// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWParameterSchema.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace XRW {

namespace {

// Checks text records against the declared specs and reads typed values out of them. add()
// collects the specs, problems() compares a record with them in both directions, and validate()
// returns the first finding. The typed readers share valueOf(), which finds the spec, picks the
// record's value or the default and checks it before the reader parses it. Nothing here changes
// the record passed in; withDefaults() works on a copy. The edit distance serves only to suggest a
// name for an unknown key.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The optimal-string-alignment distance (insertions, deletions, substitutions and swaps of
// two neighbours) between `a` and `b`, ignoring letter case.
std::size_t editDistance(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. Row 0
    // and column 0 stand for an empty prefix, which costs one insertion or deletion per character.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
    for (std::size_t i = 0; i <= n; ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= m; ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Counts two swapped neighbours as one edit. For "blcok" against "block", at i = 4 and
            // j = 4 the pairs match crosswise, so the cell becomes d[2][2] + 1 = 1 where
            // substitutions alone would give 2.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                lower(a[i - 2]) == lower(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

} // namespace

XRWParameterSchema& XRWParameterSchema::add(XRWParameterSpec spec) {
    std::string problem;
    // The duplicate test comes second, so a malformed spec is reported for its own fault even when
    // its name is also taken.
    if (!spec.isWellFormed(&problem)) {
        // kept below
    } else if (find(spec.name) != nullptr) {
        problem = "parameter " + XRWParameterSpec::quoted(spec.name) + " is declared twice";
    } else {
        m_specs.push_back(std::move(spec));
        return *this;
    }
    // Later problems are dropped, but good specs after a bad one are still added, so a chain of
    // add() calls runs to its end.
    if (m_definitionError.empty()) {
        m_definitionError = "bad parameter declaration: " + problem;
    }
    return *this;
}

const XRWParameterSpec* XRWParameterSchema::find(const std::string& name) const {
    for (const XRWParameterSpec& spec : m_specs) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

namespace {

std::string unknownKey(const std::vector<XRWParameterSpec>& specs, const std::string& key) {
    std::string message = "unknown parameter " + XRWParameterSpec::quoted(key);
    if (specs.empty()) {
        return message + "; this endpoint takes no parameters";
    }
    const XRWParameterSpec* closest = nullptr;
    std::size_t best = 0;
    for (const XRWParameterSpec& spec : specs) {
        const std::size_t distance = editDistance(key, spec.name);
        // Permits one edit per four characters of the declared name, and at least one: "block" (5)
        // allows 1, an eight-letter name allows 2. Without the minimum, names shorter than four
        // letters could match only by letter case.
        const std::size_t allowed = std::max<std::size_t>(1, spec.name.size() / 4);
        // The strict comparison keeps the spec declared first when two are equally close.
        if (distance <= allowed && (closest == nullptr || distance < best)) {
            closest = &spec;
            best = distance;
        }
    }
    if (closest != nullptr) {
        message += " (did you mean " + XRWParameterSpec::quoted(closest->name) + "?)";
    }
    message += "; known parameters: ";
    for (std::size_t i = 0; i < specs.size(); ++i) {
        message += (i == 0 ? "" : ", ") + specs[i].name;
    }
    return message;
}

std::string missingKey(const XRWParameterSpec& spec) {
    std::string message = "missing required parameter " + XRWParameterSpec::quoted(spec.name);
    if (!spec.description.empty()) {
        message += " (" + spec.description + ")";
    }
    return message + "; expected " + spec.accepts();
}

} // namespace

// Walks the record for keys without a spec, then the specs for missing or bad values, because
// neither walk alone sees both kinds of problem.
std::vector<std::string> XRWParameterSchema::problems(const XRWParameterRecord& record) const {
    std::vector<std::string> found;
    if (!m_definitionError.empty()) {
        found.push_back(m_definitionError);
    }
    for (const auto& entry : record.values()) {
        if (find(entry.first) == nullptr) {
            found.push_back(unknownKey(m_specs, entry.first));
        }
    }
    for (const XRWParameterSpec& spec : m_specs) {
        const std::string* value = record.get(spec.name);
        std::string error;
        if (value == nullptr) {
            // An absent optional key is no problem, whether or not it has a default.
            if (spec.required) {
                found.push_back(missingKey(spec));
            }
        } else if (!spec.check(*value, &error)) {
            found.push_back(error);
        }
    }
    return found;
}

bool XRWParameterSchema::validate(const XRWParameterRecord& record, std::string* error) const {
    const std::vector<std::string> found = problems(record);
    if (found.empty()) {
        return true;
    }
    if (error != nullptr) {
        *error = found.front();
    }
    return false;
}

XRWParameterRecord XRWParameterSchema::withDefaults(const XRWParameterRecord& record) const {
    XRWParameterRecord completed = record;
    for (const XRWParameterSpec& spec : m_specs) {
        // A key that is present with an empty value counts as set and keeps it. Defaults need no
        // check here, since add() took only specs whose default passes their own check.
        if (spec.defaultValue && !completed.has(spec.name)) {
            completed.set(spec.name, *spec.defaultValue);
        }
    }
    return completed;
}

namespace {

// The declaration of `key` and its checked value (the record's or the default), or
// std::invalid_argument with the text validate() would give.
std::pair<const XRWParameterSpec*, std::string>
valueOf(const XRWParameterSchema& schema, const XRWParameterRecord& record, const std::string& key,
        std::initializer_list<XRWParameterType> types, const char* reader) {
    const XRWParameterSpec* spec = schema.find(key);
    if (spec == nullptr) {
        throw std::invalid_argument(unknownKey(schema.specs(), key));
    }
    // Tested before the value is looked up, so asking with the wrong reader fails even when the
    // key is absent from the record.
    if (std::find(types.begin(), types.end(), spec->type) == types.end()) {
        throw std::invalid_argument("parameter " + XRWParameterSpec::quoted(key) + " is " +
                                    toString(spec->type) + ", read with " + reader);
    }
    const std::string* value = record.get(key);
    if (value == nullptr) {
        if (!spec->defaultValue) {
            if (spec->required) {
                throw std::invalid_argument(missingKey(*spec));
            }
            throw std::invalid_argument("parameter " + XRWParameterSpec::quoted(key) +
                                        " is not set and has no default");
        }
        // Points into the spec, which the schema owns, so it outlives the use below.
        value = &*spec->defaultValue;
    }
    std::string error;
    // Runs the same parser and limits the typed readers depend on, which is why they can ignore
    // the parser's return value.
    if (!spec->check(*value, &error)) {
        throw std::invalid_argument(error);
    }
    // The text is copied, but the spec pointer is good only while the schema is alive and
    // unchanged.
    return {spec, *value};
}

} // namespace

// Returns the text exactly as stored or defaulted; paths are not normalised.
std::string XRWParameterSchema::getText(const XRWParameterRecord& record,
                                        const std::string& key) const {
    return valueOf(*this, record, key,
                   {XRWParameterType::Text, XRWParameterType::Path, XRWParameterType::Enumeration},
                   "getText")
        .second;
}

std::int64_t XRWParameterSchema::getInteger(const XRWParameterRecord& record,
                                            const std::string& key) const {
    const std::string text =
        valueOf(*this, record, key, {XRWParameterType::Integer}, "getInteger").second;
    std::int64_t value = 0;
    // Cannot fail here: valueOf() has already parsed this text as an integer within the limits.
    XRWParameterSpec::parseInteger(text, &value);
    return value;
}

std::uint64_t XRWParameterSchema::getSize(const XRWParameterRecord& record,
                                          const std::string& key) const {
    const std::string text =
        valueOf(*this, record, key, {XRWParameterType::Size}, "getSize").second;
    std::uint64_t value = 0;
    // Any suffix is resolved here, so "4K" is returned as 4096.
    XRWParameterSpec::parseSize(text, &value);
    return value;
}

bool XRWParameterSchema::getFlag(const XRWParameterRecord& record, const std::string& key) const {
    const std::string text =
        valueOf(*this, record, key, {XRWParameterType::Flag}, "getFlag").second;
    bool value = false;
    XRWParameterSpec::parseFlag(text, &value);
    return value;
}

// Each spec gives a heading line, a description line when there is one, and an "accepts" line. The
// text ends with a newline unless the schema is empty.
std::string XRWParameterSchema::describe(const std::string& indent) const {
    std::string text;
    for (const XRWParameterSpec& spec : m_specs) {
        text += indent + spec.name + " (" + toString(spec.type);
        if (spec.required) {
            text += ", required";
        } else if (spec.defaultValue) {
            text += ", default " + XRWParameterSpec::quoted(*spec.defaultValue);
        } else {
            text += ", optional";
        }
        text += ")\n";
        if (!spec.description.empty()) {
            text += indent + "    " + spec.description + "\n";
        }
        text += indent + "    accepts " + spec.accepts() + "\n";
    }
    return text;
}

} // namespace XRW
