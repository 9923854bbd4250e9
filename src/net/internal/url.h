// Absolute http and https URLs split into the parts a connection needs.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

namespace velora {

struct TvlParsedUrl {
  std::string scheme;        // "http" or "https" (lower case)
  std::string host;          // without the brackets of an IPv6 literal
  std::string port;          // the given port, else 80 or 443
  std::string target = "/";  // path and query, never empty; the fragment dropped
  bool ipv6 = false;
  // "host" or "host:port" (port left out when it is the scheme's default).
  std::string HostHeader() const;
};

// nullopt for another scheme, an empty host or a malformed port. User
// information before "@" is dropped.
std::optional<TvlParsedUrl> ParseUrl(const std::string& url);

// True for an IPv4 or IPv6 literal.
bool IsIpAddress(const std::string& host);

// True for an address an outside peer must not make the node connect to: the
// unspecified and "this network" addresses (0.0.0.0/8, ::), loopback
// (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10), the private
// ranges (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7, the old
// site-local fec0::/10) and the carrier's shared space (100.64.0.0/10). An
// IPv4 address inside an IPv6 one (::ffff:a.b.c.d, 64:ff9b::a.b.c.d) is
// judged as that IPv4 address; the old IPv4-compatible ::/96 counts as
// private as a whole, and so does any family other than IPv4 and IPv6.
bool IsPrivateAddress(const sockaddr* address);
// The same for an IPv4 or IPv6 literal; false for text that is not one.
bool IsPrivateAddressText(const std::string& literal);

}  // namespace velora
