// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileHaulParams.h"

#include <utility>

namespace XRW {

const char* const XRWFileHaulParams::standardStreamPath = "-";

XRWFileHaulParams::XRWFileHaulParams(std::string path, bool verify)
    : m_path(std::move(path))
    , m_verify(verify)
    , m_bytes(0) {}

XRWFileHaulParams::~XRWFileHaulParams() = default;

} // namespace XRW
