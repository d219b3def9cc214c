// SPDX-License-Identifier: Apache-2.0
// The module's descriptor and registrations: the disk hauls in the MigrateP2V (a device into
// an image), MigrateV2P (an image onto a device) and MigrateV2V (an image into another format)
// registries under "disk", for as long as the module is loaded.
#include "modules/disk/XRWDiskSink.h"
#include "modules/disk/XRWDiskSource.h"
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/module/XRWParameterSpec.h"
#include "xrw/stream/XRWStreamModuleRegistration.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

// Registers the disk hauls and adapts the module's XRWDiskSource and XRWDiskSink to the interfaces
// a haul expects. A table pairs each haul kind with what its two sides are, a device or an image;
// from that, the registration picks each side's parameter schema and a factory for its adapter.
// When a haul opens, the adapter copies the parsed parameters into an options struct and then
// passes the later calls on to the source or sink it owns. The schemas and the open() methods must
// agree: a parameter read in open() has to be declared for the same Kind.
XRW_MODULE("disk", "1.0.0", "Apache-2.0",
           "Migrates disks between block devices and virtual machine images (through qemu)");

namespace XRW {

namespace {

using Kind = XRWDiskSourceOptions::Kind;

// Must stay above `registrations`: static objects in one file are initialised in the order of
// their definition, and the registration callback builds schemas from this list.
const std::vector<std::string> imageFormats = {"raw", "qcow2", "vmdk", "vhdx", "vpc", "vdi", "qed"};

// Gives both sides the same flag with the same default. It returns a reference to the caller's
// schema, which the callers copy out as they return by value.
XRWParameterSchema& withVerify(XRWParameterSchema& schema) {
    return schema.add(XRWParameterSpec::flag("verify", "compare the guest-visible content of "
                                                       "both sides end to end (on both sides)")
                          .byDefault("no"));
}

// What a side reads or writes: a block device, or an image of a format given explicitly (an
// untrusted image is never probed).
XRWParameterSchema sourceSchema(Kind kind) {
    // The two kinds share only "path" and "verify": a device has a consistency choice, while an
    // image must be given its format.
    XRWParameterSchema schema;
    if (kind == Kind::Device) {
        schema.add(XRWParameterSpec::path("path", "the block device to read").require())
            .add(XRWParameterSpec::enumeration("consistency", {"refuse", "freeze", "snapshot"},
                                               "refuse: a device with a file system mounted "
                                               "read-write, or held by LVM, md or dm, is refused")
                     .byDefault("refuse"));
    } else {
        schema.add(XRWParameterSpec::path("path", "the image to read").require())
            .add(XRWParameterSpec::enumeration("format", imageFormats, "the image's format")
                     .require());
    }
    return withVerify(schema);
}

XRWParameterSchema sinkSchema(Kind kind) {
    XRWParameterSchema schema;
    // A device is written as it is, so none of the options for creating an image apply to it.
    if (kind == Kind::Device) {
        schema.add(
            XRWParameterSpec::path("path", "the block device to write (all of it)").require());
        return withVerify(schema);
    }
    schema.add(XRWParameterSpec::path("path", "the image to create").require())
        .add(XRWParameterSpec::enumeration("format", imageFormats, "the new image's format")
                 .require())
        .add(XRWParameterSpec::text("subformat", "vmdk: monolithicSparse or streamOptimized; "
                                                 "vhdx, vpc: dynamic or fixed"))
        .add(XRWParameterSpec::text("compat", "qcow2: 0.10 or 1.1"))
        .add(XRWParameterSpec::size("cluster-size", "the cluster or block size (0: the "
                                                    "format's default)")
                 .byDefault("0"))
        .add(XRWParameterSpec::enumeration("preallocation", {"off", "metadata", "falloc", "full"},
                                           "how the new image's space is allocated")
                 .byDefault("off"));
    return withVerify(schema);
}

// The names are those listed in sourceSchema(). Anything but "freeze" and "snapshot" ends as
// Refuse, so a name added to the schema alone would act as "refuse" until it is mapped here.
XRWDiskSourceOptions::Consistency consistencyOf(const std::string& name) {
    if (name == "freeze") {
        return XRWDiskSourceOptions::Consistency::Freeze;
    }
    return name == "snapshot" ? XRWDiskSourceOptions::Consistency::Snapshot
                              : XRWDiskSourceOptions::Consistency::Refuse;
}

// The source and the sink report into a plain map, which keeps them independent of the haul's
// result type; this carries the entries over.
void addResults(const std::map<std::string, std::string>& values, XRWHaulResults& results) {
    for (const auto& value : values) {
        results.set(value.first, value.second);
    }
}

// The disk module's source as a haul's source.
class DiskHaulSource : public XRWHaulSource {
public:
    explicit DiskHaulSource(Kind kind)
        : m_kind(kind) {}
    // Closes the source even if the haul was dropped without close(). After a regular close() this
    // is a second call, so XRWDiskSource::close() has to allow for that.
    ~DiskHaulSource() override { m_source.close(); }

    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override {
        XRWDiskSourceOptions options;
        options.m_kind = m_kind;
        options.m_path = parameters.text("path");
        // "consistency" is declared only for a device and "format" only for an image, so each is
        // read only in its own branch.
        if (m_kind == Kind::Device) {
            options.m_consistency = consistencyOf(parameters.text("consistency"));
        } else {
            options.m_format = parameters.text("format");
        }
        options.m_verify = parameters.flag("verify");
        // The token is dereferenced, so the context must carry one.
        return m_source.open(options, *context.cancellation());
    }
    std::uint64_t expectedSize() const override { return m_source.expectedSize(); }
    // XRWDiskSource reports the outcome of sending as an error text, unlike open(), which already
    // returns a status.
    XRWStatus send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override {
        return XRWStatus::fromErrorText(m_source.send(out, context));
    }
    void results(XRWHaulResults& results) const override {
        std::map<std::string, std::string> values;
        m_source.results(values);
        addResults(values, results);
    }
    void close() override { m_source.close(); }

private:
    Kind m_kind;
    XRWDiskSource m_source;
};

// The disk module's sink as a haul's sink.
class DiskHaulSink : public XRWHaulSink {
public:
    explicit DiskHaulSink(Kind kind)
        : m_kind(kind) {}
    ~DiskHaulSink() override { m_sink.close(); }

    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override {
        XRWDiskSinkOptions options;
        // The sink's options have a Kind enumeration of their own, while this file uses the
        // source's throughout, so the value is translated rather than assigned.
        options.m_kind = m_kind == Kind::Device ? XRWDiskSinkOptions::Kind::Device
                                                : XRWDiskSinkOptions::Kind::Image;
        options.m_path = parameters.text("path");
        if (m_kind != Kind::Device) {
            options.m_format = parameters.text("format");
            // "subformat" and "compat" have no default in sinkSchema(), so their presence is
            // tested first and an empty string stands for not given. "cluster-size" and
            // "preallocation" have defaults and are read directly.
            options.m_subformat = parameters.has("subformat") ? parameters.text("subformat") : "";
            options.m_compat = parameters.has("compat") ? parameters.text("compat") : "";
            options.m_clusterSize = parameters.size("cluster-size");
            const std::string preallocation = parameters.text("preallocation");
            // "off" is passed on as an empty string, the same way as an option that was not given;
            // "falloc", for example, goes through unchanged.
            options.m_preallocation = preallocation == "off" ? "" : preallocation;
        }
        options.m_verify = parameters.flag("verify");
        return m_sink.open(options, *context.cancellation());
    }
    XRWStatus receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override {
        return XRWStatus::fromErrorText(m_sink.receive(in, context));
    }
    XRWStatus complete(XRWStreamContext& context) override {
        return XRWStatus::fromErrorText(m_sink.complete(context));
    }
    void results(XRWHaulResults& results) const override {
        std::map<std::string, std::string> values;
        m_sink.results(values);
        addResults(values, results);
    }
    void close() override { m_sink.close(); }

private:
    Kind m_kind;
    XRWDiskSink m_sink;
};

struct Migration {
    XRWHaulKind kind;
    Kind from;
    Kind to;
    const char* description;
};

// One row makes one haul. MigrateV2P, for example, reads Kind::Image, so its source requires a
// format, and writes Kind::Device, so its sink takes only "path" and "verify".
const Migration migrations[] = {
    {XRWHaulKind::MigrateP2V, Kind::Device, Kind::Image,
     "a block device into a virtual machine's image"},
    {XRWHaulKind::MigrateV2P, Kind::Image, Kind::Device,
     "a virtual machine's image onto a block device"},
    {XRWHaulKind::MigrateV2V, Kind::Image, Kind::Image, "an image into another format"},
};

const XRWStreamModuleRegistration registrations([](XRWStreamModuleRegistration& module) {
    for (const Migration& migration : migrations) {
        // The factories below capture these copies by value, so they do not refer to the loop's
        // variables when they run later. Each call makes a new adapter, so two hauls share no
        // source or sink.
        const Kind from = migration.from;
        const Kind to = migration.to;
        module.addStreamHaul(
            migration.kind, "disk", migration.description, sourceSchema(from), sinkSchema(to),
            [from] { return std::make_unique<DiskHaulSource>(from); },
            [to] { return std::make_unique<DiskHaulSink>(to); },
            XRWHaulCapabilities::stream().withVerification());
    }
});

} // namespace

} // namespace XRW
