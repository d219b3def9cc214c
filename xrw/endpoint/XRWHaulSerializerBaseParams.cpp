#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"

namespace XRW {

XRWHaulSerializerBaseParams::~XRWHaulSerializerBaseParams() = default;

} // namespace XRW
