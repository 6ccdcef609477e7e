#pragma once
// How many client connections a file-descriptor limit carries.

#include <cstdint>

namespace ondrel::gw {

// Descriptors the gateway keeps for itself: the listening socket, its event
// loops' own, the log, a shared store, and the extra calls of texts sent in
// pieces.
inline constexpr uint64_t kOwnDescriptors = 32;

// The connections to allow under `descriptor_limit`, at most `wanted`: each
// may need a second descriptor for its back-end call, so that a full server
// still has one for every call it takes on. At least one.
unsigned connections_within(uint64_t descriptor_limit, unsigned wanted);

} // namespace ondrel::gw
