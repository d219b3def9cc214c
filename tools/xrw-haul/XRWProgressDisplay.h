// SPDX-License-Identifier: Apache-2.0
// What the runner shows of a haul while it runs: the interface of the progress bar and of
// the JSON progress lines.
#pragma once

#include <cstdint>
#include <string>

namespace XRW {

// Called on the thread that reports the haul's progress, one call at a time. update()
// gives the bytes done and the total (0 when unknown); phase() names what the haul does
// now ("sending", then "syncing", "verifying", ...); finish() is called once after the
// haul ended, with whether it succeeded and the bytes it moved.
class XRWProgressDisplay {
public:
    virtual ~XRWProgressDisplay() = default;
    virtual void update(std::uint64_t done, std::uint64_t total) = 0;
    virtual void phase(const std::string& name) = 0;
    virtual void finish(bool succeeded, std::uint64_t bytes) = 0;
};

} // namespace XRW
