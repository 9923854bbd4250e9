// Absolute http and https URLs split into the parts a connection needs.
#pragma once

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

}  // namespace velora
