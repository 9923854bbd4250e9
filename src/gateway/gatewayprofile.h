// Gateway profiles: the profile of the mailbox "SMD@<domain>" through which
// an SMD endpoint relays to the legacy mailbox service. Such a profile lives in
// its ACI record alone ("aci/SMD@<domain>.aci" in the start folder): the record
// marks it as the gateway (Userid "SMD", clienttype "10"), names the service's
// host and ports, and keeps the account key in its protected block, so that
// no profile file holds the key.
#pragma once

#include <memory>
#include <string>

#include "identity/profile.h"

namespace velora {

struct TvlGatewayAccount {
  std::string Host;          // host name or address of the mailbox service
  int ClientPort = 21110;    // mailbox (POP3) port
  int MessengerPort = 21025; // messenger (SMTP) port
  std::string Domain;        // the gateway mailbox is "SMD@" + Domain
  std::string Description;   // optional
};

// Writes (or updates) the ACI record of the gateway profile profileName in the
// start folder, with the key in the protected block, and wipes key. Returns
// the record's file name. Throws std::runtime_error for a missing host or
// domain, a port outside 1..65535, an empty key or a key longer than 10
// characters, values holding control characters, and write failures.
std::string WriteGatewayProfile(const std::string& startFolder, const std::string& profileName,
                                const TvlGatewayAccount& account, std::string& key);

// Opens the profile a mailbox command names, read-only: the profile file
// "<name>.yri" of the start folder when there is one; otherwise the profile
// made from the ACI record "aci/<name>.aci", or from the record of the "aci"
// folder whose ProfileName is name (letter case ignored), with the account
// values (user ID, host, ports) copied from the record. Throws
// std::runtime_error "No profile named <name> in <folder>" when none matches.
std::unique_ptr<tlegacyVeloraProfile> OpenMailboxProfile(const std::string& startFolder,
                                                         const std::string& name);

}  // namespace velora
