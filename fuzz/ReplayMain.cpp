// SPDX-License-Identifier: Apache-2.0
// A main() for the fuzz targets without libFuzzer: runs each input file named on the command
// line, and each file in a named directory, once through LLVMFuzzerTestOneInput.
//
// Usage: <target>_replay PATH...   Inputs run in sorted order, each from a heap block of
// exactly its size (so that reads past the end are caught under AddressSanitizer). Exits 0
// when every input ran; 2 when a path is missing or unreadable or no input was found (an
// empty corpus is a configuration fault, not a pass). A broken invariant aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool collect(const std::filesystem::path& path, std::vector<std::filesystem::path>& inputs) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
            if (entry.is_regular_file()) {
                inputs.push_back(entry.path());
            }
        }
        return !error;
    }
    if (std::filesystem::is_regular_file(path, error)) {
        inputs.push_back(path);
        return true;
    }
    return false;
}

bool readFile(const std::filesystem::path& path, std::vector<char>& content) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs (usage: %s FILE-OR-DIRECTORY...)\n", argv[0]);
        return 2;
    }
    std::sort(inputs.begin(), inputs.end());
    std::vector<char> content;
    for (const auto& path : inputs) {
        if (!readFile(path, content)) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 2;
        }
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), content.size());
        std::fflush(stderr);
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[content.size()]);
        std::copy(content.begin(), content.end(), copy.get());
        LLVMFuzzerTestOneInput(copy.get(), content.size());
    }
    std::fprintf(stderr, "replay: %zu inputs passed\n", inputs.size());
    return 0;
}
