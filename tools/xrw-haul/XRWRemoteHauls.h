// SPDX-License-Identifier: Apache-2.0
// The runner's hauls between hosts, in a plugin loaded only when an operand names another host.
#pragma once

#include "tools/xrw-haul/XRWHaulLocation.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/module/XRWHaulKind.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace XRW {

// The agent client (libXRWAgent, with gRPC, Protocol Buffers and Abseil) costs a process
// tens of shared objects to map and relocate and their static initialisers, so the runner
// does not link it: a local haul never loads it. The first EID:PATH operand loads
// xrw-haul-agent.so, a plugin that links it, from the first directory of the runner's
// library search path that has it (LD_LIBRARY_PATH, then the run path, which names the
// plugin's build directory in a build tree and, once installed, the private library
// directory <libdir>/xrwhaulcontrol, where it lies beside libXRWAgent).
// The plugin is never unloaded: the agent client's threads and exit handlers live as long
// as the process.
//
// One object per runner, on the main thread. Destroying it takes out the agent creators it
// registered; every control it made must be gone before then.
class XRWRemoteHauls {
public:
    virtual ~XRWRemoteHauls() = default;

    // The control of kind `kind` and `name` whose endpoints are made on the hosts of `from`
    // and `to` (this host's for a local side), through the configuration's agent access
    // provider and the agent creators of `name`, which it registers unless the name has
    // them already. Each remote transfer uses `dataConnections` data connections (0: the
    // configuration's /system/agent/data_connections, else 1). An empty text with `control`
    // set, or what is wrong with the configuration (a usage error).
    virtual std::string placedControl(XRWHaulKind kind, const std::string& name,
                                      const XRWHaulLocation& from, const XRWHaulLocation& to,
                                      unsigned dataConnections,
                                      boost::shared_ptr<XRWHaulControl>& control) = 0;

    // Loads the plugin (once per process) and makes the object; null with `error` set when
    // the plugin is missing, is not the runner's, or is of another version.
    static std::unique_ptr<XRWRemoteHauls> load(std::string& error);
};

// The plugin's entry points, looked up by these names: the version it was built as
// (XRW_HAUL_VERSION) and the function that makes its XRWRemoteHauls.
#define XRW_REMOTE_HAULS_VERSION_SYMBOL "xrw_haul_agent_version"
#define XRW_REMOTE_HAULS_CREATE_SYMBOL "xrw_haul_agent_create"
#define XRW_REMOTE_HAULS_PLUGIN "xrw-haul-agent.so"

} // namespace XRW
