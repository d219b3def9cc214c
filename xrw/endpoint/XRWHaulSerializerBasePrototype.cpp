// SPDX-License-Identifier: Apache-2.0
#include "xrw/endpoint/XRWHaulSerializerBasePrototype.h"

namespace XRW {

// Holds the connection info and parameter record that init stores and the getters share out;
// setParams changes the parameters alone. Before anything is stored, the getters return empty
// handles.
XRWHaulSerializerBasePrototype::XRWHaulSerializerBasePrototype() = default;

XRWHaulSerializerBasePrototype::~XRWHaulSerializerBasePrototype() = default;

int XRWHaulSerializerBasePrototype::init(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
                                         boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    m_connectionInfo = connectionInfo;
    m_params = params;
    return 0;
}

int XRWHaulSerializerBasePrototype::finish() {
    return 0;
}

// A handle returned earlier keeps its record alive and unchanged in target when init or setParams
// later stores another one.
boost::shared_ptr<XRWHaulSerializerBaseParams> XRWHaulSerializerBasePrototype::getParams() {
    return m_params;
}

void XRWHaulSerializerBasePrototype::setParams(
    boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    m_params = params;
}

boost::shared_ptr<XRWConnectionInfo> XRWHaulSerializerBasePrototype::getConnectionInfo() const {
    return m_connectionInfo;
}

// Returns a plain pointer and takes no reference, so it does not keep the endpoint alive.
XRWHaulSerializerBasePrototype* XRWHaulSerializerBasePrototype::getThis() {
    return this;
}

} // namespace XRW
