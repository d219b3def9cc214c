// SPDX-License-Identifier: Apache-2.0
// Every installed header at once, then both namespaces opened: the library's headers must
// bring no name into XRW that clashes with the standard library's (shared_ptr, function,
// ...), so that unqualified standard names stay unambiguous.
#include "XRWAllHeaders.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

using namespace std;
using namespace XRW;

int main() {
    shared_ptr<int> value = make_shared<int>(17);
    weak_ptr<int> watcher = value;
    function<int()> read = [watcher] { return *watcher.lock(); };
    string text = to_string(read());
    boost::intrusive_ptr<XRWHaulSerializerPrototype> noEndpoint;
    boost::shared_ptr<XRWConnectionInfo> noConnection;
    if (text != "17" || noEndpoint || noConnection) {
        return 1;
    }
    std::printf("xrw-namespace-check: every header, with using namespace std and XRW\n");
    return 0;
}
