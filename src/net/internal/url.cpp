/*
 * Splits absolute http and https URLs into scheme, host, port and request target, and sorts IP
 * addresses into private and public ones. ParseUrl fills a TvlParsedUrl, and HostHeader rebuilds
 * the Host value from it. IsPrivateAddress and IsPrivateAddressText both hand raw address bytes,
 * in network order, to IsPrivateV4 or IsPrivateV6.
 */
#include "net/internal/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "common/common.h"

namespace velora {

std::string TvlParsedUrl::HostHeader() const {
  std::string name = ipv6 ? "[" + host + "]" : host;
  // The port is left out only when it matches the scheme: https with "443" gives "host", while
  // http with "443" gives "host:443".
  bool standard = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  return standard ? name : name + ":" + port;
}

std::optional<TvlParsedUrl> ParseUrl(const std::string& url) {
  TvlParsedUrl u;
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  u.scheme = LowerCase(url.substr(0, schemeEnd));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  // The default is set first, so it stays when the authority has no port text or ends in a bare
  // ":".
  u.port = u.scheme == "https" ? "443" : "80";
  std::string rest = url.substr(schemeEnd + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (end != std::string::npos) {
    u.target = rest.substr(end);
    u.target = u.target.substr(0, u.target.find('#'));
    if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  }
  size_t at = authority.rfind('@');
  // Everything up to the last "@" is dropped, so an "@" inside the user information cannot end up
  // in the host.
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    u.ipv6 = true;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portText = authority.substr(close + 2);
    }
  } else {
    // Without a colon, substr(0, npos) keeps the whole authority as the host.
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (!portText.empty()) {
    // The length check runs before stoi, so stoi never sees a value that overflows. Leading zeros
    // pass: "00080" is kept as written, and HostHeader then shows it.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) == 0 || std::stoi(portText) > 65535) {
      return std::nullopt;
    }
    u.port = portText;
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

namespace {

bool IsPrivateV4(const unsigned char* a) {
  const auto in = [a](unsigned first, unsigned second, unsigned prefix) {
    const uint32_t value = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
    const uint32_t net = (uint32_t{first} << 24) | (uint32_t{second} << 16);
    // The mask keeps the top prefix bits: for 12 it is 0xFFF00000, so 172.16/12 covers 172.16
    // through 172.31.
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (value & mask) == (net & mask);
  };
  return in(0, 0, 8) || in(127, 0, 8) || in(10, 0, 8) || in(169, 254, 16) || in(172, 16, 12) ||
         in(192, 168, 16) || in(100, 64, 10);
}

bool IsPrivateV6(const unsigned char* a) {
  static constexpr unsigned char kZero[12] = {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a, kZero, 12) == 0) return true;  // ::, ::1 and the old ::a.b.c.d
  // For both prefixes, the IPv4 address sits in the last four bytes.
  if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kNat64, 12) == 0) return IsPrivateV4(a + 12);
  if ((a[0] & 0xfe) == 0xfc) return true;                     // fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;     // fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return true;     // fec0::/10
  return false;
}

}  // namespace

bool IsPrivateAddress(const sockaddr* address) {
  // A null address or an unknown family counts as private.
  if (address == nullptr) return true;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return IsPrivateV4(reinterpret_cast<const unsigned char*>(&in->sin_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IsPrivateV6(reinterpret_cast<const unsigned char*>(&in6->sin6_addr));
  }
  return true;
}

bool IsPrivateAddressText(const std::string& literal) {
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, literal.c_str(), buffer) == 1) return IsPrivateV4(buffer);
  if (::inet_pton(AF_INET6, literal.c_str(), buffer) == 1) return IsPrivateV6(buffer);
  // Unlike the sockaddr form, text that is not a literal gives false.
  return false;
}

}  // namespace velora
