// SPDX-License-Identifier: Apache-2.0
// A stand-in for the runner's plugin for hauls between hosts, of another version: the runner
// must refuse it before calling into it.
#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) extern const char* const xrw_haul_agent_version;
const char* const xrw_haul_agent_version = "0.0.0-other";

__attribute__((visibility("default"))) void* xrw_haul_agent_create() {
    std::abort();
}
}
