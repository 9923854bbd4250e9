#include "net/internal/url.h"

#include <arpa/inet.h>

#include "common/common.h"

namespace velora {

std::string TvlParsedUrl::HostHeader() const {
  std::string name = ipv6 ? "[" + host + "]" : host;
  bool standard = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  return standard ? name : name + ":" + port;
}

std::optional<TvlParsedUrl> ParseUrl(const std::string& url) {
  TvlParsedUrl u;
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  u.scheme = LowerCase(url.substr(0, schemeEnd));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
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
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (!portText.empty()) {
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

}  // namespace velora
