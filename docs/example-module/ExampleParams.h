// SPDX-License-Identifier: Apache-2.0
// The example module's parameter record: the path one side reads or writes.
#pragma once

#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"

#include <string>

struct ExampleParams : XRW::XRWHaulSerializerBaseParams {
    explicit ExampleParams(std::string p)
        : path(std::move(p)) {}
    std::string path;
};
