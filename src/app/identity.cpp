/*
 * Derives a machine's identifier from its network interfaces: a hardware address folded into a
 * number or, failing that, an IPv4 address as text. ListInterfaces gathers the per-address entries
 * of getifaddrs into one record per interface, and the rules walk such a table through the lister
 * they are given. Nothing is kept between calls, so falling back from one rule to the next reads
 * the interfaces again and may see a changed table.
 */
#include "app/identity.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <string>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace voltarine::app {
namespace {

bool IsLoopbackV4(const std::vector<std::uint8_t>& v4) { return v4[0] == 127; }

// The IPv4 form of an address: the 4 bytes themselves, or the last 4 bytes of
// an IPv4-mapped IPv6 address (::ffff:a.b.c.d); empty when there is none.
std::vector<std::uint8_t> To4(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() != 16) return {};
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Bytes 0 to 9 must be zero and bytes 10 and 11 must be 0xff; any other IPv6 address has no IPv4
  // form, which callers learn from the empty result.
  if (!std::equal(std::begin(kPrefix), std::end(kPrefix), ip.begin())) return {};
  return {ip.begin() + 12, ip.end()};
}

bool IsLoopbackIp(const std::vector<std::uint8_t>& ip) {
  std::vector<std::uint8_t> v4 = To4(ip);
  // The IPv4 form is tried first so that a mapped 127 address is caught too; it would not match
  // the sixteen bytes compared below.
  if (!v4.empty()) return IsLoopbackV4(v4);
  if (ip.size() != 16) return false;
  static constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(std::begin(kLoopback6), std::end(kLoopback6), ip.begin());
}

std::string FormatId(std::uint64_t id) { return fmt::format("{:016X}", id); }

}  // namespace

Result<std::vector<NetworkInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Failf("failed to list network interfaces: {}", std::strerror(errno));
  }
  // Entries come per address; gather them per interface. Address labels
  // ("eth0:1") belong to their interface.
  std::vector<std::pair<unsigned, NetworkInterface>> byIndex;
  // Finds or adds the interface's record. The reference points into byIndex, so it holds only
  // until a later call adds an entry; the loop below asks once per entry and then drops it.
  auto entryFor = [&](const std::string& name) -> NetworkInterface& {
    for (auto& [index, iface] : byIndex) {
      if (iface.name == name) return iface;
    }
    unsigned index = if_nametoindex(name.c_str());
    // An index of 0 means the name could not be resolved; UINT_MAX sorts such an interface last
    // instead of first.
    byIndex.push_back({index == 0 ? UINT_MAX : index, NetworkInterface{}});
    byIndex.back().second.name = name;
    return byIndex.back().second;
  };
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    std::string name = it->ifa_name;
    name = name.substr(0, name.find(':'));
    NetworkInterface& iface = entryFor(name);
    iface.up = (it->ifa_flags & IFF_UP) != 0;
    iface.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr == nullptr) continue;
    switch (it->ifa_addr->sa_family) {
      case AF_PACKET: {
        sockaddr_ll ll;
        std::memcpy(&ll, it->ifa_addr, sizeof ll);
        // sll_addr holds at most 8 bytes; no rule here looks further.
        std::size_t len = std::min<std::size_t>(ll.sll_halen, sizeof ll.sll_addr);
        std::vector<std::uint8_t> hw(ll.sll_addr, ll.sll_addr + len);
        if (std::any_of(hw.begin(), hw.end(), [](std::uint8_t b) { return b != 0; })) {
          iface.hardwareAddress = std::move(hw);
        }
        break;
      }
      case AF_INET: {
        sockaddr_in in;
        std::memcpy(&in, it->ifa_addr, sizeof in);
        // The address is held in network byte order, so its bytes in memory are already in the
        // order they are written.
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
        iface.addresses->push_back({{b, b + 4}});
        break;
      }
      case AF_INET6: {
        sockaddr_in6 in6;
        std::memcpy(&in6, it->ifa_addr, sizeof in6);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
        iface.addresses->push_back({{b, b + 16}});
        break;
      }
      default:
        break;
    }
  }
  freeifaddrs(list);
  // The system's order: by interface index.
  std::stable_sort(byIndex.begin(), byIndex.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NetworkInterface> out;
  for (auto& entry : byIndex) out.push_back(std::move(entry.second));
  return out;
}

Result<std::uint64_t> GenerateUniqueIdBasedOnMAC(const InterfaceLister& list) {
  auto interfaces = list();
  if (!interfaces) return std::unexpected(interfaces.error());
  for (const NetworkInterface& iface : *interfaces) {
    const auto& hw = iface.hardwareAddress;
    // The empty test must stay ahead of the read of hw[0].
    if (!iface.up || hw.empty() || (hw[0] & 0x02) != 0) continue;
    std::uint64_t id = 0;
    // Bytes 04 05 06 give 0x04, 0x0405, then 0x040506, which FormatId prints as 0000000000040506.
    // Eight bytes fill the 64 bits; a ninth would push the first one out.
    for (std::size_t i = 0; i < hw.size() && i < 8; ++i) id = (id << 8) + hw[i];
    return id;
  }
  return Fail("failed to generate unique id");
}

Result<std::string> GetExternalIP(const InterfaceLister& list) {
  auto interfaces = list();
  if (!interfaces) return std::unexpected(interfaces.error());
  for (const NetworkInterface& iface : *interfaces) {
    if (!iface.up || iface.loopback) continue;
    // Checked only after the line above, so a listing error on an interface that is down or
    // loopback does not end the walk.
    if (!iface.addresses) return std::unexpected(iface.addresses.error());
    for (const IpAddress& address : *iface.addresses) {
      if (address.bytes.empty() || IsLoopbackIp(address.bytes)) continue;
      std::vector<std::uint8_t> v4 = To4(address.bytes);
      if (v4.empty()) continue;
      return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    }
  }
  return Fail("are you connected to the network?");
}

Result<std::string> GetMacAddressAsString(const InterfaceLister& list) {
  if (auto id = GenerateUniqueIdBasedOnMAC(list)) return FormatId(*id);
  return GetExternalIP(list);
}

Result<std::string> MachineAddress(const std::string* givenClientId, const InterfaceLister& list) {
  auto address = GetMacAddressAsString(list);
  if (address || givenClientId == nullptr) return address;
  return *givenClientId;
}

std::string GetDefaultClientId(const InterfaceLister& list) {
  // Both errors are dropped on the way down, since the caller takes a plain string and cannot be
  // handed a failure.
  if (auto id = GenerateUniqueIdBasedOnMAC(list)) return FormatId(*id);
  if (auto ip = GetExternalIP(list)) return *ip;
  return FormatId(0);
}

}  // namespace voltarine::app
