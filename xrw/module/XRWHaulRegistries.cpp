// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWHaulRegistries.h"

#include <stdexcept>

namespace XRW {

namespace {

// Maps an operation kind, given as a run-time value, to the factory's registry for controls,
// serializers or deserializers. Each lookup is a switch generated from the factory's .def, and
// localCreatorNames() chooses among the three lookups by role. A kind or role without a case ends
// in std::invalid_argument, so callers never get an empty reference.
[[noreturn]] void badKind() {
    throw std::invalid_argument("not an operation kind of the factory");
}

} // namespace

XRWHaulRegistries::ControlRegistry& XRWHaulRegistries::control(XRWHaulControlFactory& factory,
                                                               XRWHaulKind kind) {
    switch (kind) {
// The kind is pasted into the getter's name: Backup becomes factory.getBackupControlMultiplexer().
#define XRW_HAUL_CONTROL_REGISTRY(Kind)                                                            \
    case XRWHaulKind::Kind:                                                                        \
        return factory.get##Kind##ControlMultiplexer();
#include "xrw/factory/XRWHaulControlFactory.def"
    }
    badKind();
}

XRWHaulRegistries::SerializerRegistry& XRWHaulRegistries::serializer(XRWHaulControlFactory& factory,
                                                                     XRWHaulKind kind) {
    switch (kind) {
// Serializers have a macro of their own, so a kind without a serializer entry in the .def gets no
// case and throws below.
#define XRW_HAUL_SERIALIZER_REGISTRY(Kind)                                                         \
    case XRWHaulKind::Kind:                                                                        \
        return factory.get##Kind##SerializerMultiplexer();
#include "xrw/factory/XRWHaulControlFactory.def"
    }
    badKind();
}

XRWHaulRegistries::DeserializerRegistry&
XRWHaulRegistries::deserializer(XRWHaulControlFactory& factory, XRWHaulKind kind) {
    switch (kind) {
#define XRW_HAUL_DESERIALIZER_REGISTRY(Kind)                                                       \
    case XRWHaulKind::Kind:                                                                        \
        return factory.get##Kind##DeserializerMultiplexer();
#include "xrw/factory/XRWHaulControlFactory.def"
    }
    // badKind() does not return, so no value is needed after it.
    badKind();
}

std::vector<std::string> XRWHaulRegistries::localCreatorNames(XRWHaulControlFactory& factory,
                                                              XRWHaulKind kind, XRWHaulRole role) {
    switch (role) {
    case XRWHaulRole::Control:
        return control(factory, kind).localCreatorNames();
    case XRWHaulRole::Serializer:
        return serializer(factory, kind).localCreatorNames();
    case XRWHaulRole::Deserializer:
        return deserializer(factory, kind).localCreatorNames();
    }
    // Handles a role value outside the three enumerators; a bad kind has already thrown inside the
    // lookup.
    throw std::invalid_argument("not a product role of the factory");
}

std::vector<std::string> XRWHaulRegistries::agentCreatorNames(XRWHaulControlFactory& factory,
                                                              XRWHaulKind kind, XRWHaulRole role) {
    switch (role) {
    case XRWHaulRole::Control:
        return control(factory, kind).agentCreatorNames();
    case XRWHaulRole::Serializer:
        return serializer(factory, kind).agentCreatorNames();
    case XRWHaulRole::Deserializer:
        return deserializer(factory, kind).agentCreatorNames();
    }
    throw std::invalid_argument("not a product role of the factory");
}

} // namespace XRW
