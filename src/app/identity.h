// The machine's identity, derived from its network interfaces.
//
// The command line uses it: GetDefaultClientId gives the default durable
// client id for the broker when the command line is built, MachineAddress
// the configuration's machine address when `run` runs. Both prefer the first up interface with a
// universally administered hardware address (its first eight bytes as sixteen
// upper-case hex digits), then fall back to the first IPv4 address of an up,
// non-loopback interface. Nothing is sent over the network.
//
// The interfaces are read through an InterfaceLister, ListInterfaces by
// default (getifaddrs), so the rules can be run on fixed tables. No state;
// any thread. Every call reads the interfaces afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace voltarine::app {

// One IP address of an interface: 4 (IPv4) or 16 (IPv6) bytes; an address of
// any other size is not an IP address and is skipped.
struct IpAddress {
  std::vector<std::uint8_t> bytes;
};

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::uint8_t> hardwareAddress;  // empty when the interface has none
  // The interface's IP addresses, or the error of listing them.
  Result<std::vector<IpAddress>> addresses = std::vector<IpAddress>{};
};

using InterfaceLister = std::function<Result<std::vector<NetworkInterface>>()>;

// The machine's interfaces in the system's order (by interface index), from
// getifaddrs: flags, the AF_PACKET hardware address (an all-zero one counts as
// none, as on the loopback interface) and the IPv4/IPv6 addresses.
[[nodiscard]] Result<std::vector<NetworkInterface>> ListInterfaces();

// The first up interface whose hardware address is non-empty and universally
// administered (bit 0x02 of its first byte clear): its first (at most eight)
// bytes folded most significant first. "failed to generate unique id" if none.
[[nodiscard]] Result<std::uint64_t> GenerateUniqueIdBasedOnMAC(const InterfaceLister& list = ListInterfaces);

// The first non-loopback IPv4 address (a plain one or ::ffff:a.b.c.d) of an
// up, non-loopback interface, in dotted decimal; "are you connected to the
// network?" if none. An interface whose addresses cannot be listed ends the
// walk with that error.
[[nodiscard]] Result<std::string> GetExternalIP(const InterfaceLister& list = ListInterfaces);

// The unique id as "%16.16X", else the external IP, else GetExternalIP's error.
[[nodiscard]] Result<std::string> GetMacAddressAsString(const InterfaceLister& list = ListInterfaces);

// The configuration's machine address: GetMacAddressAsString's, or, on a
// machine with no qualifying interface (a container, a network namespace),
// the client id the operator gave. Without a given client id (nullptr),
// GetMacAddressAsString's error.
[[nodiscard]] Result<std::string> MachineAddress(const std::string* givenClientId,
                                                 const InterfaceLister& list = ListInterfaces);

// As GetMacAddressAsString, but sixteen zeros when both fail.
std::string GetDefaultClientId(const InterfaceLister& list = ListInterfaces);

}  // namespace voltarine::app
