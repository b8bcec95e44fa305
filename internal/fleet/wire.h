// The fixed texts every zevra must agree on to find, pair with and talk to
// another. They are part of the machine-to-machine protocol: changing any of
// them splits the fleet into machines that can no longer pair, so they stay
// as they are.
#pragma once

namespace zevra::fleet {

// The TLS server name (and URL host) of fleet requests. Under .invalid, so
// it can never be a real name a browser asks for.
inline constexpr const char kServerName[] = "fleet.zevra.invalid";

// The exporter label under which both ends of a pairing connection take
// their keying material (28 bytes).
inline constexpr const char kExporterLabel[] = "EXPORTER-zevra-fleet-pairing";

// What every pairing salt and proof message begins with (14 bytes).
inline constexpr const char kPairPrefix[] = "zevra-pair-v1|";

// The role labels of the two proofs (6 and 4 bytes, so neither proof can
// stand in for the other).
inline constexpr const char kJoinerLabel[] = "joiner";
inline constexpr const char kHostLabel[] = "host";

static_assert(sizeof(kExporterLabel) - 1 == 28);
static_assert(sizeof(kPairPrefix) - 1 == 14);
static_assert(sizeof(kJoinerLabel) - 1 == 6);
static_assert(sizeof(kHostLabel) - 1 == 4);

}  // namespace zevra::fleet
