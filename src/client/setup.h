// Headless set-up of a start folder for sending: a profile with its own
// certificates, receivers' ACI records and certificates of trust. Used by the
// command line (velora profile create, recipient add, trust add) and tests.
// Main thread; the start folder is the one StartDir() names.
#pragma once

#include <string>
#include <vector>

namespace velora {

struct TProfileSetup {
  std::string home;      // the start folder, trailing "/"
  std::string name;      // profile file name without ".yri"
  std::string hpio;      // the organisation's HPI-O
  std::string organisation;
  std::string mailbox;   // user@domain
  std::string signP12, encP12, tlsP12;
  std::string password;  // of the three PKCS#12 files; wiped by CreateProfile
  std::string url;       // own endpoint (transport responses); may be empty
  std::string outbound;  // empty: <mailbox folder>outbound/
  std::string delivery;  // empty: <mailbox folder>delivery/
};

// Writes the profile file and its ACI record, loads and copies the three
// certificates, creates the folders. Returns the profile file's path. Throws
// std::runtime_error with a readable reason (bad name, mailbox or HPI-O, a
// profile of that name already there, a certificate that cannot be loaded).
std::string CreateProfile(TProfileSetup& setup);

struct TRecipientSetup {
  std::string home;
  std::string profile;   // the sending profile's name
  std::string mailbox;   // user@domain; the record is <mailbox>.aci
  std::string hpio;
  std::string signCert, encCert;  // PEM or DER files
  std::string url;       // the receiver's deliver endpoint
  std::vector<std::string> categories;
};
// Writes the receiver's ACI record beside the profile's own; returns its path.
std::string AddRecipient(const TRecipientSetup& setup);

// Adds every certificate of the PEM file to the start folder's store of
// trust; returns how many were new. Throws when the file holds none.
int AddTrust(const std::string& pemFile);

bool ValidProfileName(const std::string& name);
bool ValidMailboxName(const std::string& mailbox);
bool ValidEndpointUrl(const std::string& url);

}  // namespace velora
