/*
 * Parses and normalizes the texts that name endpoints: ports, IP literals through inet_pton, CIDR
 * prefixes, authorities and host names. ParseIP is the shared core; ParseAddressPrefix, HostKey
 * and AllowedHostKey all reach it. CanonicalIPText writes its bytes back through inet_ntop, so
 * different spellings of one address give one key. AllowedHostKey trims an entry and sends a bare
 * IPv6 address straight to IPv6Key. Any other entry is split with SplitAuthority, its port checked
 * with ParsePort, and its host passed to HostKey.
 */
#include "base/net_address.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/strings.h"

namespace brindlow {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit); }

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
}

// The canonical text of an address, an IPv4-mapped IPv6 one as its IPv4.
std::string CanonicalIPText(bool v6, const std::array<uint8_t, 16>& bytes) {
  // The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); the IPv4 address sits in
  // the last four.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::array<uint8_t, 16> b = bytes;
  if (v6 && std::equal(kMapped, kMapped + 12, b.begin())) {
    std::copy(bytes.begin() + 12, bytes.end(), b.begin());
    v6 = false;
  }
  char text[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, b.data(), text, sizeof(text));
  return text;
}

// An IPv6 literal without a zone, in its canonical text.
std::optional<std::string> IPv6Key(std::string_view text) {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  // A zone is refused here, even though ParseIP would drop it, so "fe80::1%eth0" gives no key; an
  // IPv4 literal fails too because v6 stays false.
  if (text.find('%') != std::string_view::npos || !ParseIP(text, &v6, &bytes) || !v6) return std::nullopt;
  return CanonicalIPText(v6, bytes);
}

}  // namespace

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (!AllDigits(text)) return std::nullopt;
  uint32_t v = 0;
  // The limit is checked after each digit, so the value stops before it can overflow; leading
  // zeros are accepted, so "080" gives 80, while "0" and "00" fall to the zero check.
  for (char c : text) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool ParseIP(std::string_view text, bool* v6, std::array<uint8_t, 16>* out) {
  std::string s(text);
  out->fill(0);
  if (s.find(':') == std::string::npos) {
    *v6 = false;
    // Without a colon only IPv4 is tried, and inet_pton's AF_INET takes exactly four dotted
    // decimals, so "10.1" fails.
    return inet_pton(AF_INET, s.c_str(), out->data()) == 1;
  }
  // The zone suffix is cut off before inet_pton sees it, so "fe80::1%eth0" parses as fe80::1.
  size_t zone = s.find('%');
  if (zone != std::string::npos) s.resize(zone);
  *v6 = true;
  return inet_pton(AF_INET6, s.c_str(), out->data()) == 1;
}

bool AddressPrefix::Contains(bool v6_addr, const std::array<uint8_t, 16>& a) const {
  if (v6_addr != v6) return false;
  int left = bits;
  // Whole bytes are compared first, then the top bits of a last partial byte: with bits 12, byte 0
  // is compared fully and byte 1 under mask 0xF0; with bits 0 every address of the family matches.
  for (size_t i = 0; left > 0; i++, left -= 8) {
    uint8_t mask = left >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - left));
    if ((a[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

std::optional<AddressPrefix> ParseAddressPrefix(std::string_view text) {
  AddressPrefix p;
  const size_t slash = text.find('/');
  // Without a slash the whole text is one address, a zone allowed as ParseIP takes it, with the
  // family's full length.
  if (slash == std::string_view::npos) {
    if (!ParseIP(text, &p.v6, &p.addr)) return std::nullopt;
    p.bits = p.v6 ? 128 : 32;
    return p;
  }
  const std::string_view addr = text.substr(0, slash);
  const std::string_view len = text.substr(slash + 1);
  // A zone is not allowed in CIDR notation.
  if (addr.find('%') != std::string_view::npos || !AllDigits(len) || len.size() > 3) return std::nullopt;
  // A leading zero, as in "/08", is refused.
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  if (!ParseIP(addr, &p.v6, &p.addr)) return std::nullopt;
  int bits = 0;
  for (char c : len) bits = bits * 10 + (c - '0');
  if (bits > (p.v6 ? 128 : 32)) return std::nullopt;
  p.bits = bits;  // host bits are kept as written
  return p;
}

bool SplitAuthority(std::string_view text, std::string_view default_port, std::string_view* host,
                    std::string_view* port) {
  std::string_view rest;
  // A bracketed host runs to the first ']' and keeps both brackets; whatever follows must be empty
  // or start with ':'.
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    *host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    // Without brackets the first colon ends the host, so "a:b:c" gives host "a" and port "b:c",
    // which the digit check below refuses.
    const size_t colon = text.find(':');
    *host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
    if (host->find_first_of("[]") != std::string_view::npos) return false;
  }
  if (!rest.empty() && rest.front() != ':') return false;
  *port = rest.size() <= 1 ? default_port : rest.substr(1);
  // An empty port, such as an empty default_port, passes the digit check.
  return !host->empty() && host->find_first_of("/?#@ ") == std::string_view::npos &&
         port->find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::string> HostKey(std::string_view host) {
  // The brackets are stripped, and what is inside must be IPv6.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return IPv6Key(host.substr(1, host.size() - 2));
  if (host.find(':') != std::string_view::npos) return IPv6Key(host);
  // Only one final dot is removed: "a.." leaves an empty last label and is refused.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  std::string_view last;
  // Walks the labels from left to right; when the loop ends, last holds the final label.
  for (std::string_view rest = host;;) {
    const size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (last.empty() || !std::all_of(last.begin(), last.end(), NameChar)) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (AllDigits(last)) {
    // A name ending in a number is an IPv4 address or nothing.
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    if (!ParseIP(host, &v6, &bytes)) return std::nullopt;
    return CanonicalIPText(v6, bytes);
  }
  return AsciiLower(host);
}

std::optional<std::string> AllowedHostKey(std::string_view entry) {
  entry = TrimAsciiSpace(entry);
  // A bare IPv6 address has colons of its own and no port.
  if (!entry.starts_with('[') && std::count(entry.begin(), entry.end(), ':') > 1) return IPv6Key(entry);
  std::string_view host, port;
  if (!SplitAuthority(entry, "", &host, &port)) return std::nullopt;
  // When a port part exists, the text after the host and its colon must be a valid port: "db:"
  // leaves "" and "db:0" leaves "0", and both are refused.
  if (entry.size() > host.size() && !ParsePort(entry.substr(host.size() + 1))) return std::nullopt;
  return HostKey(host);
}

}  // namespace brindlow
