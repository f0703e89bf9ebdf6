// Texts that name network endpoints: port numbers, IP addresses and
// prefixes, and hosts as a Host header or a list of allowed hosts names
// them. The settings' checks at start and the front ends' matching read
// them through these same functions, so a value the start accepts is one
// the server can use, and one it refuses is one that could never match.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlow {

// A port number: decimal digits only (no sign, no blanks), 1 to 65535.
std::optional<uint16_t> ParsePort(std::string_view text);

// A dotted-decimal IPv4 literal, or an IPv6 literal without brackets (a
// zone, "%eth0", is dropped): its 4 or 16 bytes, the rest of *out zero.
// False for anything else.
bool ParseIP(std::string_view text, bool* v6, std::array<uint8_t, 16>* out);

// An address prefix (CIDR): 4 or 16 address bytes and a length.
struct AddressPrefix {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  // An IPv4 address never falls in an IPv6 prefix, nor the reverse.
  bool Contains(bool v6_addr, const std::array<uint8_t, 16>& a) const;
};

// "10.0.0.0/8" or "fd00::/8" (the length in decimal without a leading zero,
// at most 32 or 128; no zone; host bits kept as written), or one address
// as ParseIP reads it (its /32 or /128). nullopt for anything else.
std::optional<AddressPrefix> ParseAddressPrefix(std::string_view text);

// Splits an authority: "host", "host:port" or "[v6]:port" (the brackets
// kept in *host); an absent or empty port is default_port. False when the
// text is not of that form: an empty host, a bracket out of place, a host
// holding "/", "?", "#", "@" or a blank, or a port that is not digits.
bool SplitAuthority(std::string_view text, std::string_view default_port, std::string_view* host,
                    std::string_view* port);

// The form in which two namings of one host compare equal: an IP address
// (IPv6 in brackets or not, an IPv4-mapped one as its IPv4) in its
// canonical text, a name in lower case without its final dot. A name is
// labels of ASCII letters, digits, "-" and "_" joined by dots; one whose
// last label is all digits must be an IPv4 address, as browsers read it.
// nullopt for anything else ("*.internal", "", "a b").
std::optional<std::string> HostKey(std::string_view host);

// An entry of a list of allowed hosts: a host name or an IP address, an
// IPv6 address bare or in brackets, each with or without ":port" (a port
// from 1 to 65535; an IPv6 address takes one only in brackets). Its
// HostKey, or nullopt when it is none of those ("http://db.internal",
// "*.internal", "db:", "db:http").
std::optional<std::string> AllowedHostKey(std::string_view entry);

}  // namespace brindlow
