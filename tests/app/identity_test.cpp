/*
 * Checks how a machine's identity is derived from its network interfaces: a hardware address
 * first, an IPv4 address as the fallback, and an error or a zero id when neither is found. Most
 * tests pass a made-up interface table in place of the system's listing, so the results don't
 * depend on the host. The last test uses the real listing and so checks only relations between the
 * results, not fixed values.
 */
#include "app/identity.h"

#include <set>

#include <net/if.h>

#include <gtest/gtest.h>

namespace voltarine::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds one interface for a table. An address list is always set, possibly empty; a test that
// needs the listing of addresses to fail overwrites that field afterwards.
NetworkInterface Iface(std::string name, bool up, Bytes hw, std::vector<Bytes> ips = {},
                       bool loopback = false) {
  NetworkInterface iface;
  iface.name = std::move(name);
  iface.up = up;
  iface.loopback = loopback;
  iface.hardwareAddress = std::move(hw);
  for (auto& ip : ips) iface.addresses->push_back({std::move(ip)});
  return iface;
}

// The lambda owns its copy of the table and returns a new copy per call, so one lister can be
// called repeatedly with the same answer.
InterfaceLister Table(std::vector<NetworkInterface> table) {
  return [table] { return Result<std::vector<NetworkInterface>>(table); };
}

const Bytes kLo4 = {127, 0, 0, 1};
const Bytes kLo6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kV6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7};
const Bytes kMappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 9};

struct IdentityCase {
  const char* name;
  std::vector<NetworkInterface> table;
  const char* address;   // GetMacAddressAsString, or its error
  // Decides whether the address field is compared with the returned value or with the error text.
  bool addressIsError;
  const char* clientId;  // GetDefaultClientId
};

TEST(MachineIdentity, FollowsTheInterfaceRules) {
  // Hardware addresses are printed as sixteen upper-case hex digits: six bytes are padded with
  // zeros on the left, and of twenty bytes the first eight are kept. An address is skipped when
  // bit 0x02 of its first byte is set, which marks it as locally administered: 0x02 in docker0 is
  // skipped, 0xA4 in eth1 is not. Table order matters, as the first usable entry wins.
  const IdentityCase cases[] = {
      {"universal address", {Iface("eth0", true, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})},
       "0000001A2B3C4D5E", false, "0000001A2B3C4D5E"},
      {"down interface ignored, locally administered skipped",
       {Iface("eth0", false, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}),
        Iface("docker0", true, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}),
        Iface("eth1", true, {0xA4, 0x01, 0x02, 0x03, 0x04, 0x05})},
       "0000A40102030405", false, "0000A40102030405"},
      {"eight bytes used whole", {Iface("fw0", true, {1, 2, 3, 4, 5, 6, 7, 8})},
       "0102030405060708", false, "0102030405060708"},
      {"twenty bytes: first eight",
       {Iface("ib0", true, {0x80, 0, 0, 0x48, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})},
       "80000048FE800000", false, "80000048FE800000"},
      {"IPv4 fallback",
       {Iface("lo", true, {}, {kLo4, kLo6}, true),
        Iface("wlan0", true, {0x02, 0, 0, 0, 0, 1}, {kV6, {192, 168, 1, 20}})},
       "192.168.1.20", false, "192.168.1.20"},
      {"IPv6-only interface contributes nothing, the next one does",
       {Iface("tun0", true, {}, {kV6}), Iface("eth0", true, {}, {{10, 1, 2, 3}})},
       "10.1.2.3", false, "10.1.2.3"},
      {"IPv4-mapped address counts, loopback ones do not",
       {Iface("eth0", true, {}, {kMappedLoopback, {127, 1, 1, 1}, kMapped})},
       "10.0.0.7", false, "10.0.0.7"},
      {"down and loopback interfaces give no address",
       {Iface("lo", true, {}, {{192, 168, 9, 9}}, true), Iface("eth0", false, {}, {{10, 0, 0, 1}})},
       "are you connected to the network?", true, "0000000000000000"},
      {"odd-sized addresses are skipped", {Iface("x0", true, {}, {{1, 2, 3}, {}})},
       "are you connected to the network?", true, "0000000000000000"},
      {"no interfaces", {}, "are you connected to the network?", true, "0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = GetMacAddressAsString(Table(c.table));
    if (c.addressIsError) {
      ASSERT_FALSE(address.has_value()) << *address;
      EXPECT_EQ(address.error().text(), c.address);
    } else {
      ASSERT_TRUE(address.has_value()) << address.error().text();
      EXPECT_EQ(*address, c.address);
    }
    // The client id has no error case: where the address lookup fails, sixteen zeros are expected
    // instead.
    EXPECT_EQ(GetDefaultClientId(Table(c.table)), c.clientId);

    // The machine address of the configuration: the machine's own, else the
    // client id the operator gave, else the machine's error.
    const std::string given = "operator-given-id";
    // The given id may only win in the rows that expect an error; elsewhere the machine's own
    // address takes precedence over it.
    auto withClientId = MachineAddress(&given, Table(c.table));
    ASSERT_TRUE(withClientId.has_value()) << withClientId.error().text();
    EXPECT_EQ(*withClientId, c.addressIsError ? given : std::string(c.address));
    auto without = MachineAddress(nullptr, Table(c.table));
    EXPECT_EQ(without.has_value(), !c.addressIsError);
    // One comparison serves both outcomes, since the address field holds either the value or the
    // error text.
    EXPECT_EQ(without ? *without : without.error().text(), c.address);
  }
}

TEST(MachineIdentity, UniqueIdIsTheAddressValue) {
  auto id = GenerateUniqueIdBasedOnMAC(Table({Iface("eth0", true, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})}));
  ASSERT_TRUE(id.has_value());
  // The number is the six bytes read with the first as most significant, so the leading 0x00 adds
  // nothing.
  EXPECT_EQ(*id, 0x001A2B3C4D5EULL);
  // 0x06 has the locally administered bit 0x02 set, so the only interface is unusable and no id
  // can be made.
  auto none = GenerateUniqueIdBasedOnMAC(Table({Iface("eth0", true, {0x06, 1, 2, 3, 4, 5})}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "failed to generate unique id");
}

TEST(MachineIdentity, ListingErrorsArePassedOn) {
  InterfaceLister broken = [] { return Result<std::vector<NetworkInterface>>(Fail("netlink is gone")); };
  EXPECT_EQ(GenerateUniqueIdBasedOnMAC(broken).error().text(), "netlink is gone");
  EXPECT_EQ(GetMacAddressAsString(broken).error().text(), "netlink is gone");
  // The listing error can't be reported through a plain string, so it ends in the same zero id as
  // a machine without addresses.
  EXPECT_EQ(GetDefaultClientId(broken), "0000000000000000");

  // An interface whose addresses cannot be listed ends the walk at once.
  NetworkInterface failing = Iface("eth0", true, {});
  // The interface itself is listed and up; only its address list holds an error, which differs
  // from the lister failing as a whole.
  failing.addresses = std::unexpected(Error("route ip+net: no such network interface"));
  auto ip = GetExternalIP(Table({failing, Iface("eth1", true, {}, {{10, 0, 0, 2}})}));
  ASSERT_FALSE(ip.has_value());
  EXPECT_EQ(ip.error().text(), "route ip+net: no such network interface");
  // ...but only when that interface is looked at.
  auto skipped = GetExternalIP(Table({Iface("eth1", true, {}, {{10, 0, 0, 2}}), failing}));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped, "10.0.0.2");
}

TEST(MachineIdentity, RealMachineGivesAStableIdentity) {
  auto interfaces = ListInterfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().text();
  bool sawLoopback = false;
  // Interface indexes start at 1 and if_nametoindex returns 0 for an unknown name, so starting
  // from 0 also makes the first comparison fail if a listed name can't be resolved.
  unsigned lastIndex = 0;
  std::set<std::string> names;
  for (const auto& iface : *interfaces) {
    // One entry per interface (address labels folded in), in index order.
    EXPECT_TRUE(names.insert(iface.name).second) << iface.name;
    EXPECT_EQ(iface.name.find(':'), std::string::npos) << iface.name;
    unsigned index = if_nametoindex(iface.name.c_str());
    EXPECT_GT(index, lastIndex) << iface.name;
    lastIndex = index;
    if (iface.loopback) {
      sawLoopback = true;
      EXPECT_TRUE(iface.hardwareAddress.empty()) << iface.name;
    }
  }
  // Needs a host or container that has a loopback interface.
  EXPECT_TRUE(sawLoopback);
  // Same machine, same answer; the default client id equals the address when
  // there is one.
  std::string clientId = GetDefaultClientId();
  EXPECT_EQ(clientId, GetDefaultClientId());
  auto address = GetMacAddressAsString();
  // Either outcome is accepted, because the host may have no usable address; what must hold is
  // that both functions agree.
  if (address) {
    EXPECT_EQ(*address, clientId);
  } else {
    EXPECT_EQ(clientId, "0000000000000000");
  }
  auto id = GenerateUniqueIdBasedOnMAC();
  // Compared only when a unique id exists. Without one, the client id may be an IPv4 address or
  // the zeros, which this hex format would not match.
  if (id) {
    EXPECT_EQ(clientId, fmt::format("{:016X}", *id));
  }
}

}  // namespace
}  // namespace voltarine::app
