// SPDX-License-Identifier: Apache-2.0
// The factory's product roles as values, with their names.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <string>
#include <vector>

namespace XRW {

// The three roles of XRWHaulControlFactory.def's rows (its XRW_HAUL_CONTROL_REGISTRY,
// XRW_HAUL_SERIALIZER_REGISTRY and XRW_HAUL_DESERIALIZER_REGISTRY), in row order: the
// haul control, the source endpoint and the sink endpoint.
enum class XRWHaulRole { Control, Serializer, Deserializer };

// "Control", "Serializer" or "Deserializer".
XRW_KIT_API const char* toString(XRWHaulRole role);

// The role named `name`, compared without regard to letter case; false when there is none.
XRW_KIT_API bool parseHaulRole(const std::string& name, XRWHaulRole* role);

// Every role, in row order.
XRW_KIT_API const std::vector<XRWHaulRole>& allHaulRoles();

} // namespace XRW
