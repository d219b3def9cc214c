// SPDX-License-Identifier: Apache-2.0
// A system's package state as a document: architectures, packages with their marks and
// holds, apt sources, keyrings and debconf selections, read from and written as JSON.
#pragma once

#include "modules/packages/XRWPackagesExport.h"
#include "xrw/module/XRWStatus.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace XRW {

// The document the source sends and the sink reads (docs/packages-manifest.schema.json
// describes it; m_version is its "version"). Plain value type.
//
// parse() treats its text as hostile: it refuses a document larger than m_maximumSize, a
// version it does not know, a field of the wrong type, an unknown field, a package name,
// version or architecture outside Debian's syntax, a duplicate package, a file name for a
// source that is not a plain name, a keyring path outside apt's keyring directories
// (XRWPackageSyntax::isKeyringPath),
// more entries than the limits below, and content beyond their sizes.
struct XRW_PACKAGES_API XRWPackageManifest {
    static constexpr int m_currentVersion = 1;
    static constexpr std::size_t m_maximumSize = 64u << 20;
    static constexpr std::size_t m_maximumPackages = 100000;
    static constexpr std::size_t m_maximumFiles = 1000;
    static constexpr std::size_t m_maximumFileSize = 1u << 20;
    static constexpr std::size_t m_maximumDebconfSize = 16u << 20;

    struct Package {
        std::string m_name;
        std::string m_architecture;
        std::string m_version;
        bool m_manual = false;
        bool m_hold = false;
        // "name:architecture", the key apt and dpkg accept for it.
        std::string key() const { return m_name + ":" + m_architecture; }
    };
    // An apt source file: its name in sources.list.d (or "sources.list"), one-line or deb822.
    struct SourceFile {
        std::string m_name;
        std::string m_content;
    };
    // A keyring a source names, by its absolute path in the system, with its permission bits.
    struct Keyring {
        std::string m_path;
        unsigned m_mode = 0644;
        std::string m_content;
    };

    int m_version = m_currentVersion;
    std::string m_architecture;
    std::vector<std::string> m_foreignArchitectures;
    std::vector<Package> m_packages;
    std::vector<SourceFile> m_sources;
    std::vector<Keyring> m_keyrings;
    std::optional<std::string> m_debconf;

    std::string toJson() const;
    static XRWStatus parse(const std::string& text, XRWPackageManifest* manifest);
};

// Debian's syntax for the words the module passes to apt and dpkg.
struct XRW_PACKAGES_API XRWPackageSyntax {
    // Lower-case letters, digits, '+', '-', '.'; at least two; starting with a letter or digit.
    static bool isPackageName(const std::string& name);
    // [epoch:]upstream[-revision] as dpkg reads it; never starting with '-'.
    static bool isVersion(const std::string& version);
    // Lower-case letters, digits and '-', starting with a letter or digit ("amd64", "all").
    static bool isArchitecture(const std::string& architecture);
    // A file name for sources.list.d: letters, digits, '_', '-', '.', ending in ".list" or
    // ".sources" (or exactly "sources.list").
    static bool isSourceFileName(const std::string& name);
    // An absolute path without "." or ".." parts, empty parts or control characters.
    static bool isPlainAbsolutePath(const std::string& path);
    // A keyring file directly in one of the directories apt's keyrings live in
    // (/etc/apt/keyrings, /etc/apt/trusted.gpg.d, /usr/share/keyrings), named with letters,
    // digits, '_', '-', '+' and '.' and ending in ".gpg", ".asc" or ".pgp": a manifest can
    // never make the sink write anywhere else.
    static bool isKeyringPath(const std::string& path);
};

} // namespace XRW
