#include "server/descriptors.h"

#include <algorithm>

namespace ondrel::gw {

unsigned connections_within(uint64_t descriptor_limit, unsigned wanted)
{
    const uint64_t spare = descriptor_limit > kOwnDescriptors ? descriptor_limit - kOwnDescriptors : 0;
    return static_cast<unsigned>(std::clamp<uint64_t>(spare / 2, 1, std::max(wanted, 1u)));
}

} // namespace ondrel::gw
