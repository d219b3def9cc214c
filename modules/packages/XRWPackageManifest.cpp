// SPDX-License-Identifier: Apache-2.0
// The package-state document: Debian's syntax checks, JSON out, and JSON in as hostile input.
#include "modules/packages/XRWPackageManifest.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <set>

namespace XRW {

namespace {

using Json = nlohmann::json;

// Compares the ranges directly, so the answer does not follow the C locale, and upper-case letters
// are turned away.
bool isLowerAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isAlnum(char c) {
    // A plain char can be negative, and std::isalnum is undefined for negative values other than
    // EOF, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Base64 turns each started group of three bytes into four characters: 4 bytes give 4 * ((4 + 2) /
// 3) = 8. EVP_EncodeBlock also writes a terminating NUL, which the extra byte makes room for and
// the resize drops again.
std::string toBase64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Decodes into `bytes`, which is written only on success. EVP_DecodeBlock reports whole groups of
// three bytes, counting the zero bytes that stand for padding, so the '=' signs at the end are
// counted here and taken off: "TQ==" decodes to 3 bytes, has 2 padding signs and leaves 1.
bool fromBase64(const std::string& text, std::string* bytes) {
    if (text.size() % 4 != 0) {
        return false;
    }
    // EVP_DecodeBlock skips whitespace around the text, so its result would no longer match the
    // size of what was given. Refusing characters outside the alphabet first rules that out, line
    // breaks included.
    for (const char c : text) {
        if (!isAlnum(c) && c != '+' && c != '/' && c != '=') {
            return false;
        }
    }
    std::string out(text.size() / 4 * 3 + 1, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) {
        return false;
    }
    std::size_t padding = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        ++padding;
    }
    // A group of four characters carries at least one byte, so at most two signs can be padding.
    // "====" would count four against 3 decoded bytes, and the unsigned subtraction below would
    // wrap.
    if (padding > 2) {
        return false;
    }
    out.resize(static_cast<std::size_t>(length) - padding);
    *bytes = std::move(out);
    return true;
}

// The deepest nesting of arrays and objects in `text`, strings skipped, stopping past `limit`.
std::size_t nesting(const std::string& text, std::size_t limit) {
    // This runs over raw text before any JSON is parsed, so the text may be malformed: a stray
    // closing bracket at depth 0 is ignored here and left for the parser to refuse.
    std::size_t depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is stepped over, so an escaped quote does not end
            // the string. For a four-digit Unicode escape it is enough to step over the 'u', as
            // hex digits are neither quotes nor backslashes.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // On this early return the result is limit + 1 and not the true depth, which is enough
            // for a caller that compares it with the limit.
            if (deepest > limit) {
                return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The refusals in this file are built here, so they share EINVAL and the same opening words.
XRWStatus refused(const std::string& why) {
    return XRWStatus::failure(EINVAL, "the package manifest is refused: " + why);
}

// Checks that `object` is an object with only the keys `allowed`, naming `where`.
XRWStatus onlyKeys(const Json& object, const std::set<std::string>& allowed,
                   const std::string& where) {
    if (!object.is_object()) {
        return refused(where + " is not an object");
    }
    // Unknown fields are refused rather than ignored, so a field added to the format must also
    // join the `allowed` set of its object, or documents that carry it are turned away.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (allowed.count(it.key()) == 0) {
            // The key comes from the document and can be very long, so only its first 40 bytes go
            // into the message.
            return refused(where + " has an unknown field (" + it.key().substr(0, 40) + ")");
        }
    }
    return XRWStatus();
}

// Copies the string at `key` into `value` if it has at most `limit` bytes, counted after JSON
// escapes are decoded. A missing field is an error only when `required`; otherwise the call
// succeeds and leaves `value` as it was.
XRWStatus text(const Json& object, const char* key, const std::string& where, bool required,
               std::size_t limit, std::string* value) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return required ? refused(where + " lacks \"" + key + "\"") : XRWStatus();
    }
    if (!it->is_string()) {
        return refused(where + "'s \"" + key + "\" is not a string");
    }
    const std::string& given = it->get_ref<const std::string&>();
    if (given.size() > limit) {
        return refused(where + "'s \"" + key + "\" is longer than " + std::to_string(limit));
    }
    *value = given;
    return XRWStatus();
}

// Unlike text(), this has no optional form: a missing mark is refused instead of silently counting
// as false, and so are 0 and 1 in place of a boolean.
XRWStatus flag(const Json& object, const char* key, const std::string& where, bool* value) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return refused(where + " lacks \"" + key + "\"");
    }
    if (!it->is_boolean()) {
        return refused(where + "'s \"" + key + "\" is not true or false");
    }
    *value = it->get<bool>();
    return XRWStatus();
}

// Returns the array at `key`, or null with the reason in `status`. On success `status` is left
// alone, so callers pass in an ok one, and their loops test the pointer before using it. The
// pointer refers into `object` and is valid only as long as that is.
const Json* array(const Json& object, const char* key, std::size_t limit, XRWStatus* status) {
    const auto it = object.find(key);
    if (it == object.end()) {
        *status = refused(std::string("the manifest lacks \"") + key + "\"");
        return nullptr;
    }
    if (!it->is_array()) {
        *status = refused(std::string("\"") + key + "\" is not an array");
        return nullptr;
    }
    if (it->size() > limit) {
        *status = refused(std::string("\"") + key + "\" has more than " + std::to_string(limit) +
                          " entries");
        return nullptr;
    }
    return &*it;
}

// Each step runs only while the status is ok, so the first problem met is the one reported. The
// name is checked before later messages quote it. On failure `out` may be half filled, and
// readPackages then drops it.
XRWStatus readPackage(const Json& entry, std::size_t index, XRWPackageManifest::Package* out) {
    const std::string where = "package " + std::to_string(index);
    XRWStatus status =
        onlyKeys(entry, {"name", "architecture", "version", "manual", "hold"}, where);
    if (status.ok()) {
        status = text(entry, "name", where, true, 256, &out->m_name);
    }
    if (status.ok() && !XRWPackageSyntax::isPackageName(out->m_name)) {
        status = refused(where + " has a name that is not a Debian package name");
    }
    if (status.ok()) {
        status = text(entry, "architecture", where, true, 64, &out->m_architecture);
    }
    if (status.ok() && !XRWPackageSyntax::isArchitecture(out->m_architecture)) {
        status = refused(where + " (" + out->m_name + ") has an invalid architecture");
    }
    if (status.ok()) {
        status = text(entry, "version", where, true, 256, &out->m_version);
    }
    if (status.ok() && !XRWPackageSyntax::isVersion(out->m_version)) {
        status = refused(where + " (" + out->m_name + ") has an invalid version");
    }
    if (status.ok()) {
        status = flag(entry, "manual", where, &out->m_manual);
    }
    if (status.ok()) {
        status = flag(entry, "hold", where, &out->m_hold);
    }
    return status;
}

// "format", "version" and the architectures.
XRWStatus readHeader(const Json& document, XRWPackageManifest* manifest) {
    // Format and version are settled before the fields below, so a document of another kind is
    // refused for that reason and not for some later detail.
    std::string format;
    XRWStatus status = text(document, "format", "the manifest", true, 64, &format);
    if (status.ok() && format != "xrw-packages") {
        status = refused("its \"format\" is not \"xrw-packages\"");
    }
    if (!status.ok()) {
        return status;
    }
    const auto version = document.find("version");
    // is_number_integer holds for signed and unsigned integers but not for 1.0, which the JSON
    // library keeps as a floating-point number.
    if (version == document.end() || !version->is_number_integer()) {
        return refused("its \"version\" is missing or not an integer");
    }
    // Older versions are refused as well as newer ones, so raising m_currentVersion ends the
    // reading of older documents unless this test changes with it.
    if (version->get<std::int64_t>() != XRWPackageManifest::m_currentVersion) {
        return refused("version " + version->dump() + " is not known (this reads version " +
                       std::to_string(XRWPackageManifest::m_currentVersion) + ")");
    }
    manifest->m_version = XRWPackageManifest::m_currentVersion;
    status = text(document, "architecture", "the manifest", true, 64, &manifest->m_architecture);
    if (status.ok() && !XRWPackageSyntax::isArchitecture(manifest->m_architecture)) {
        status = refused("its native architecture is invalid");
    }
    // After an invalid architecture `foreign` stays null, the loop is skipped and the earlier
    // status is what gets returned.
    const Json* foreign =
        status.ok() ? array(document, "foreign_architectures", 64, &status) : nullptr;
    for (std::size_t i = 0; foreign && i < foreign->size(); ++i) {
        const Json& entry = (*foreign)[i];
        if (!entry.is_string() || !XRWPackageSyntax::isArchitecture(entry.get<std::string>())) {
            return refused("a foreign architecture is invalid");
        }
        manifest->m_foreignArchitectures.push_back(entry.get<std::string>());
    }
    return status;
}

XRWStatus readPackages(const Json& document, XRWPackageManifest* manifest) {
    XRWStatus status;
    const Json* packages =
        array(document, "packages", XRWPackageManifest::m_maximumPackages, &status);
    std::set<std::string> seen;
    for (std::size_t i = 0; packages && i < packages->size(); ++i) {
        XRWPackageManifest::Package package;
        status = readPackage((*packages)[i], i, &package);
        if (!status.ok()) {
            return status;
        }
        // The key joins name and architecture, so libc6:amd64 and libc6:i386 may stand side by
        // side while a second libc6:amd64 is refused. A duplicate would make XRWPackagePlan::make
        // plan the same package twice.
        if (!seen.insert(package.key()).second) {
            return refused("package " + package.key() + " is listed twice");
        }
        manifest->m_packages.push_back(std::move(package));
    }
    return status;
}

XRWStatus readSources(const Json& document, XRWPackageManifest* manifest) {
    XRWStatus status;
    const Json* sources = array(document, "sources", XRWPackageManifest::m_maximumFiles, &status);
    std::set<std::string> names;
    for (std::size_t i = 0; sources && i < sources->size(); ++i) {
        // Messages identify a source by its index, since its name may be the very thing that is
        // refused.
        const std::string where = "source " + std::to_string(i);
        XRWPackageManifest::SourceFile file;
        status = onlyKeys((*sources)[i], {"name", "content"}, where);
        if (status.ok()) {
            status = text((*sources)[i], "name", where, true, 255, &file.m_name);
        }
        if (status.ok() && !XRWPackageSyntax::isSourceFileName(file.m_name)) {
            status = refused(where + " has a file name that is not a plain *.list or *.sources");
        }
        if (status.ok()) {
            status = text((*sources)[i], "content", where, true,
                          XRWPackageManifest::m_maximumFileSize, &file.m_content);
        }
        // The name decides which file the content belongs to, so two entries with one name would
        // leave open which content counts.
        if (status.ok() && !names.insert(file.m_name).second) {
            status = refused(where + " repeats a file name");
        }
        if (!status.ok()) {
            return status;
        }
        manifest->m_sources.push_back(std::move(file));
    }
    return status;
}

XRWStatus readKeyring(const Json& entry, const std::string& where,
                      XRWPackageManifest::Keyring* keyring) {
    std::string encoded;
    XRWStatus status = onlyKeys(entry, {"path", "mode", "content_base64"}, where);
    if (status.ok()) {
        status = text(entry, "path", where, true, 4096, &keyring->m_path);
    }
    if (status.ok() && !XRWPackageSyntax::isKeyringPath(keyring->m_path)) {
        status = refused(where + " has a path that is not a keyring file of apt's");
    }
    // On a JSON value that is not an object, find gives end() instead of throwing, so this lookup
    // may run even after onlyKeys has refused `entry`. The iterator is used only while the status
    // is ok.
    const auto mode = entry.find("mode");
    // JSON has no octal numbers, so 0644 arrives as 420, and the largest value let through is 511,
    // which is 0777. The set-ID and sticky bits lie above that. The range is tested on 64 bits,
    // before the cast to unsigned could cut off high bits.
    if (status.ok() &&
        (mode == entry.end() || !mode->is_number_unsigned() || mode->get<std::uint64_t>() > 0777)) {
        status = refused(where + " has no permission bits from 0 to 0777");
    }
    if (status.ok()) {
        keyring->m_mode = static_cast<unsigned>(mode->get<std::uint64_t>());
        // The limit is the base64 length of a file of m_maximumFileSize: 1048576 / 3 = 349525,
        // times 4 plus 4 is 1398104 characters. It bounds the text before anything is decoded.
        status = text(entry, "content_base64", where, true,
                      XRWPackageManifest::m_maximumFileSize / 3 * 4 + 4, &encoded);
    }
    if (status.ok() && !fromBase64(encoded, &keyring->m_content)) {
        status = refused(where + "'s content is not base64");
    }
    return status;
}

XRWStatus readKeyrings(const Json& document, XRWPackageManifest* manifest) {
    XRWStatus status;
    const Json* keyrings = array(document, "keyrings", XRWPackageManifest::m_maximumFiles, &status);
    std::set<std::string> paths;
    for (std::size_t i = 0; keyrings && i < keyrings->size(); ++i) {
        const std::string where = "keyring " + std::to_string(i);
        XRWPackageManifest::Keyring keyring;
        status = readKeyring((*keyrings)[i], where, &keyring);
        if (status.ok() && !paths.insert(keyring.m_path).second) {
            status = refused(where + " repeats a path");
        }
        if (!status.ok()) {
            return status;
        }
        manifest->m_keyrings.push_back(std::move(keyring));
    }
    return status;
}

// Checks the top-level keys, then runs the readers in order until one fails; they share one
// signature so that they can stand in a list. The arrays may be empty but not missing. Only
// "debconf" may be left out.
XRWStatus readDocument(const Json& document, XRWPackageManifest* manifest) {
    XRWStatus status = onlyKeys(document,
                                {"format", "version", "architecture", "foreign_architectures",
                                 "packages", "sources", "keyrings", "debconf"},
                                "the manifest");
    for (XRWStatus (*read)(const Json&, XRWPackageManifest*) :
         {readHeader, readPackages, readSources, readKeyrings}) {
        if (status.ok()) {
            status = read(document, manifest);
        }
    }
    // Without the field m_debconf stays unset, which differs from a field holding an empty string.
    // The key is known to exist here, so text() is asked for it as required.
    if (status.ok() && document.contains("debconf")) {
        std::string debconf;
        status = text(document, "debconf", "the manifest", true,
                      XRWPackageManifest::m_maximumDebconfSize, &debconf);
        if (status.ok()) {
            manifest->m_debconf = std::move(debconf);
        }
    }
    return status;
}

} // namespace

bool XRWPackageSyntax::isPackageName(const std::string& name) {
    // The size test also guards name[0]. As the first character must be a letter or digit, a name
    // cannot be taken for an option on an apt or dpkg command line.
    if (name.size() < 2 || !isLowerAlnum(name[0])) {
        return false;
    }
    for (const char c : name) {
        if (!isLowerAlnum(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// The epoch ends at the first colon and the revision starts after the last hyphen: "1:2.0-rc-3"
// has epoch 1, upstream "2.0-rc" and revision "3". splitVersion in XRWPackageSystem.cpp cuts at
// the same places, so the two must change together.
bool XRWPackageSyntax::isVersion(const std::string& version) {
    std::string rest = version;
    const std::size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        if (colon == 0) {
            return false;
        }
        for (std::size_t i = 0; i < colon; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(rest[i]))) {
                return false;
            }
        }
        // A second colon would stay in `rest` and fail the character checks below.
        rest = rest.substr(colon + 1);
    }
    std::string upstream = rest, revision;
    const std::size_t dash = rest.rfind('-');
    if (dash != std::string::npos) {
        upstream = rest.substr(0, dash);
        revision = rest.substr(dash + 1);
        // "1.0-" is refused here, while "1.0" without a hyphen keeps an empty revision and passes.
        if (revision.empty()) {
            return false;
        }
    }
    if (upstream.empty() || !std::isdigit(static_cast<unsigned char>(upstream[0]))) {
        return false;
    }
    for (const char c : upstream) {
        if (!isAlnum(c) && c != '.' && c != '+' && c != '~' && c != '-') {
            return false;
        }
    }
    for (const char c : revision) {
        if (!isAlnum(c) && c != '.' && c != '+' && c != '~') {
            return false;
        }
    }
    return true;
}

// Only the syntax is checked, not whether such an architecture exists. A colon is impossible here
// and in a package name, so the two halves of Package::key() cannot run into each other.
bool XRWPackageSyntax::isArchitecture(const std::string& architecture) {
    if (architecture.empty() || !isLowerAlnum(architecture[0])) {
        return false;
    }
    for (const char c : architecture) {
        if (!isLowerAlnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

bool XRWPackageSyntax::isSourceFileName(const std::string& name) {
    if (name == "sources.list") {
        return true;
    }
    if (name.empty() || name[0] == '.' || name[0] == '-') {
        return false;
    }
    // '/' is not among these characters, so the name cannot lead out of the directory it is placed
    // in.
    for (const char c : name) {
        if (!isAlnum(c) && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    // Asking for a longer name than the ending keeps the subtraction from wrapping.
    auto endsWith = [&](const std::string& end) {
        return name.size() > end.size() &&
               name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    return endsWith(".list") || endsWith(".sources");
}

bool XRWPackageSyntax::isPlainAbsolutePath(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') {
        return false;
    }
    std::size_t start = 1;
    // Walks the parts between slashes. For "/a/b" it takes "a" from 1 to 2, then "b" from 3 to 4,
    // and stops at start 5; "/a//b" gives an empty part at 3 and is refused.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    // Bytes from 0x80 up pass, so a path may hold UTF-8.
    for (const char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool XRWPackageSyntax::isKeyringPath(const std::string& path) {
    if (!isPlainAbsolutePath(path)) {
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string directory = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    // The whole directory is compared, so a file in a subdirectory of these three is refused as
    // well.
    if (directory != "/etc/apt/keyrings" && directory != "/etc/apt/trusted.gpg.d" &&
        directory != "/usr/share/keyrings") {
        return false;
    }
    // Five is the shortest name with a character before its ending, such as "a.gpg", and it keeps
    // the substr below in range.
    if (name.size() < 5 || name[0] == '.' || name[0] == '-') {
        return false;
    }
    for (const char c : name) {
        if (!isAlnum(c) && c != '_' && c != '-' && c != '+' && c != '.') {
            return false;
        }
    }
    const std::string end = name.substr(name.size() - 4);
    return end == ".gpg" || end == ".asc" || end == ".pgp";
}

// Writes the fields parse() asks for. Keyrings go out as base64 because they may be binary, and
// the replacement of invalid UTF-8 in dump would otherwise change their bytes.
std::string XRWPackageManifest::toJson() const {
    Json packages = Json::array();
    for (const Package& package : m_packages) {
        packages.push_back({{"name", package.m_name},
                            {"architecture", package.m_architecture},
                            {"version", package.m_version},
                            {"manual", package.m_manual},
                            {"hold", package.m_hold}});
    }
    Json sources = Json::array();
    for (const SourceFile& file : m_sources) {
        sources.push_back({{"name", file.m_name}, {"content", file.m_content}});
    }
    Json keyrings = Json::array();
    for (const Keyring& keyring : m_keyrings) {
        keyrings.push_back({{"path", keyring.m_path},
                            {"mode", keyring.m_mode},
                            {"content_base64", toBase64(keyring.m_content)}});
    }
    Json document = {{"format", "xrw-packages"},
                     {"version", m_version},
                     {"architecture", m_architecture},
                     {"foreign_architectures", m_foreignArchitectures},
                     {"packages", packages},
                     {"sources", sources},
                     {"keyrings", keyrings}};
    if (m_debconf) {
        document["debconf"] = *m_debconf;
    }
    // Invalid UTF-8 in a source file or debconf answer is replaced, never a reason to fail.
    return document.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Size and nesting are checked on the raw text before the JSON library builds anything from it.
// The result grows in a local and is moved out only when every check has passed, so a failure
// leaves `manifest` untouched.
XRWStatus XRWPackageManifest::parse(const std::string& text, XRWPackageManifest* manifest) {
    if (text.size() > m_maximumSize) {
        return refused("it is larger than " + std::to_string(m_maximumSize) + " bytes");
    }
    // The format's deepest point is an entry in a list: the document, its array and the entry's
    // object make 3, so 4 leaves one level to spare.
    if (nesting(text, 4) > 4) {
        return refused("it nests deeper than its format does");
    }
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::exception& error) {
        return refused(std::string("it is not JSON (") + error.what() + ")");
    }
    XRWPackageManifest parsed;
    XRWStatus status = readDocument(document, &parsed);
    if (status.ok()) {
        *manifest = std::move(parsed);
    }
    return status;
}

} // namespace XRW
