// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeHaulSchemas.h"

#include "xrw/module/XRWParameterSpec.h"

namespace XRW {

// Builds the parameter schemas that haul endpoints are checked against, and splits list values
// into their items. Each builder starts from an empty schema, chains its entries onto it and
// returns it by value, so no state is shared between calls. Every entry is either required or
// carries a default, which a new entry should keep to. A list is declared as one plain text, so
// the schema knows nothing of its commas and splitList() has to take it apart afterwards.
XRWParameterSchema XRWTreeHaulSchemas::directorySource() {
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::path("path", "the directory tree to back up").require())
        .add(XRWParameterSpec::text("exclude",
                                    "globs of entries to leave out, comma-separated; one with "
                                    "a '/' or a leading ./ matches the whole name below the "
                                    "root, one without matches each entry's own name")
                 .byDefault(""))
        .add(XRWParameterSpec::flag("one-file-system",
                                    "do not descend into directories on other file systems")
                 .byDefault("yes"))
        .add(XRWParameterSpec::enumeration("compression", {"none", "zstd"},
                                           "compression of the archive")
                 .byDefault("none"))
        .add(XRWParameterSpec::integer("level", "zstd compression level")
                 .byDefault("3")
                 .between(1, 19));
    return schema;
}

XRWParameterSchema XRWTreeHaulSchemas::archiveSink() {
    XRWParameterSchema schema;
    schema
        .add(XRWParameterSpec::path("path", "the archive file to write ('-': standard output); "
                                            "it appears whole or not at all")
                 .require())
        .add(XRWParameterSpec::flag("sync", "put the archive on the disk before it is renamed "
                                            "into place")
                 .byDefault("yes"));
    return schema;
}

XRWParameterSchema XRWTreeHaulSchemas::archiveSource() {
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::path("path", "the tar archive to read, plain or compressed "
                                              "('-': standard input)")
                   .require());
    return schema;
}

// The module registers Restore with false and SelectiveRestore with true. A plain restore
// therefore has no "select" entry at all, rather than an optional one.
XRWParameterSchema XRWTreeHaulSchemas::directorySink(bool selective) {
    XRWParameterSchema schema;
    schema
        .add(XRWParameterSpec::path("path", "the directory to restore into; it must not exist "
                                            "and appears only when the restore succeeded")
                 .require())
        .add(XRWParameterSpec::flag("in-place", "restore into an existing empty directory instead")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("special", "restore device nodes, set-user-ID and "
                                               "set-group-ID bits and security.* attributes "
                                               "such as file capabilities (root only)")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("numeric-owner",
                                    "restore owners by number, not by name (root only)")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("sync",
                                    "put the restored tree on the disk before it is renamed "
                                    "into place")
                 .byDefault("yes"));
    if (selective) {
        schema.add(XRWParameterSpec::text("select",
                                          "entries to restore, comma-separated: names (a "
                                          "directory brings all it holds) or globs; one that "
                                          "matches nothing fails the restore")
                       .require());
    }
    return schema;
}

// Works in one pass, collecting characters in `item` until an unescaped comma ends it. For
// example, `a\,b,,c` gives "a,b" and "c". Spaces are kept as part of an item.
std::vector<std::string> XRWTreeHaulSchemas::splitList(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash is consumed only before a comma or another backslash. Before any other
        // character, or at the end of the text, it stays in the item, so `\*` comes out as both
        // characters and still works as an escape in a glob. The bounds test must come before the
        // look at the next character.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == ',' || text[i + 1] == '\\')) {
            item += text[++i];
        } else if (c == ',') {
            if (!item.empty()) {
                items.push_back(item);
            }
            item.clear();
        } else {
            item += c;
        }
    }
    // The last item has no comma after it, so the loop leaves it here; after a trailing comma
    // there is nothing to add.
    if (!item.empty()) {
        items.push_back(item);
    }
    return items;
}

} // namespace XRW
