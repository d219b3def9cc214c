// SPDX-License-Identifier: Apache-2.0
// The types a declared parameter can have, and their names.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <string>

namespace XRW {

// Text: any text without a NUL byte (the empty text included).
// Path: a non-empty file-system path without a NUL byte.
// Integer: a signed 64-bit decimal number, an optional '+' or '-' and digits only.
// Size: a byte count, unsigned 64-bit: digits, then optionally one suffix K, M, G, T or
//   KiB, MiB, GiB, TiB (all powers of 1024); no sign, no fraction, no blanks.
// Flag: true/false, yes/no, on/off or 1/0 (the words in any letter case).
// Enumeration: exactly one of the declared choices (case-sensitive).
enum class XRWParameterType { Text, Path, Integer, Size, Flag, Enumeration };

// "text", "path", "integer", "size", "flag" or "enumeration".
XRW_KIT_API const char* toString(XRWParameterType type);

// The type named `name` (as toString spells it); false when there is none.
XRW_KIT_API bool parseParameterType(const std::string& name, XRWParameterType* type);

} // namespace XRW
