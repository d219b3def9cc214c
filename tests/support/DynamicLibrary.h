// SPDX-License-Identifier: Apache-2.0
// Test helper: loads, queries and unloads shared libraries (dlopen and dl_iterate_phdr on
// Linux, LoadLibrary and FreeLibrary on Windows), for the tests of real modules.
#pragma once

#include <string>

// Marks a function of a test module that the test looks up by name:
//   extern "C" XRW_TEST_MODULE_EXPORT int moduleFunction();
#if defined(_WIN32)
#define XRW_TEST_MODULE_EXPORT __declspec(dllexport)
#else
#define XRW_TEST_MODULE_EXPORT __attribute__((visibility("default")))
#endif

namespace XRWTest {

// Loads the library at `path` with every symbol resolved now, or takes one more reference
// to it when it is loaded already. Null on failure; libraryError() says why.
void* openLibrary(const char* path);

// Drops the reference that openLibrary took; the library is unloaded with its last
// reference. True on success.
bool closeLibrary(void* library);

// The address of the function `name` that the library exports, or null.
void* librarySymbol(void* library, const char* name);

// Whether the library at `path` is loaded in this process now (it is not loaded by asking).
bool libraryIsLoaded(const char* path);

// Whether a library of the build named `name` ("XRWHaulControl": libXRWHaulControl.so on
// Linux, XRWHaulControl.dll on Windows) is loaded in this process now.
bool projectLibraryIsLoaded(const char* name);

// Why the last call above failed on this thread.
std::string libraryError();

} // namespace XRWTest
