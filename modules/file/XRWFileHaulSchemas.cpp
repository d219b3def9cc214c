// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileHaulSchemas.h"

#include "xrw/module/XRWParameterSpec.h"

namespace XRW {

// Declares which keys a host may give each side of a file haul, with their help texts and
// defaults; nothing here opens or copies a file. The module hands both schemas to the registry
// when it registers the "local" haul. The help texts spell '-' out literally, and
// XRWFileHaulParams::isStandardStream() compares with that class's own constant, so a change of
// this value has to be made in those places too.
const char* const XRWFileHaulSchemas::standardStreamPath = "-";

XRWParameterSchema XRWFileHaulSchemas::sourceSchema() {
    XRWParameterSchema schema;
    // A digest is off by default because it has a cost: with one, the source's sendAll() uses
    // neither the copy by descriptor nor sendfile, and every byte passes through its block.
    schema.add(XRWParameterSpec::path("path", "the file to read ('-': standard input)").require())
        .add(XRWParameterSpec::flag("verify", "take the SHA-256 digest of the bytes read, for the "
                                              "destination to compare with")
                 .byDefault("no"));
    return schema;
}

// The defaults match the initial values in XRWFileHaulParams and must change together with them: a
// record with only "path" means kernel-copy yes and every other flag no. Setting sparse-zeros to
// yes overrides kernel-copy, since XRWFileKernelCopy::applies() then returns false.
XRWParameterSchema XRWFileHaulSchemas::destinationSchema() {
    XRWParameterSchema schema;
    schema
        .add(XRWParameterSpec::path("path", "the file to write ('-': standard output); it is "
                                            "replaced only when the whole haul succeeded")
                 .require())
        .add(XRWParameterSpec::flag("verify", "read the file back and compare its SHA-256 "
                                              "digest with the source's before putting it in "
                                              "place")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("preserve", "give the file the source's mode, ownership, "
                                                "timestamps and extended attributes (cp -p)")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("in-place", "write an existing regular file where it is, "
                                                "keeping its inode and hard links; not atomic")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("sparse-zeros", "turn runs of zero blocks into holes")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("no-sync", "leave out the fsync of the file and its "
                                               "directory (not durable across a crash)")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("kernel-copy",
                                    "let the kernel copy the data from a regular source file of "
                                    "this host (copy_file_range, sharing blocks where the file "
                                    "system can); 'no' moves every byte through the haul's "
                                    "stream")
                 .byDefault("yes"));
    return schema;
}

} // namespace XRW
