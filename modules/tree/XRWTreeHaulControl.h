// SPDX-License-Identifier: Apache-2.0
// The control of the tree module's Backup, Restore and SelectiveRestore hauls.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/stream/XRWStreamHaulControl.h"

namespace XRW {

// A streaming haul (XRWStreamHaulControl moves the bytes, cancels and reports progress)
// whose endpoints come from the kit's registries of its kind under m_name:
//   Backup            XRWTreeDirectorySource   -> XRWTreeArchiveFileSink
//   Restore           XRWTreeArchiveFileSource -> XRWTreeDirectorySink
//   SelectiveRestore  XRWTreeArchiveFileSource -> XRWTreeDirectorySink (with select)
// Both parameter records given to start() are XRWParameterRecord, checked against the
// schemas of XRWTreeHaulSchemas. Held through shared_ptr; one haul at a time.
class XRW_TREEHAUL_API XRWTreeHaulControl : public XRWStreamHaulControl {
public:
    // The name of the module's control and endpoints in each of the three kinds' registries.
    static const char* const m_name;

    explicit XRWTreeHaulControl(XRWHaulKind kind,
                                boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                    boost::intrusive_ptr<XRWAccessProviderPrototype>());
    XRWTreeHaulControl(const XRWTreeHaulControl& other);
    XRWTreeHaulControl& operator=(const XRWTreeHaulControl& other);
    ~XRWTreeHaulControl() override;

    XRWHaulKind kind() const { return m_kind; }

protected:
    boost::intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() override;
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() override;

private:
    XRWHaulKind m_kind;
};

} // namespace XRW
