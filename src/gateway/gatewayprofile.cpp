/*
 * Validates and writes the ACI record that marks a profile as the SMD gateway, and finds the
 * profile a mailbox command names. WriteGatewayProfile checks every account value, loads any
 * existing record at aci/SMD@<domain>.aci so its other values survive, sets the gateway fields and
 * the key, and saves it; the caller's key is wiped on every way out. OpenMailboxProfile looks
 * first for a .yri profile file, then for an ACI record by file name, then for a record whose
 * ProfileName matches.
 */
#include "gateway/gatewayprofile.h"

#include <openssl/crypto.h>

#include <filesystem>
#include <stdexcept>

#include "common/common.h"
#include "gateway/internal/connection.h"

namespace velora {
namespace fs = std::filesystem;

namespace {

// Throws with the field's name in the text; every text written into the record passes through
// here.
void CheckText(const char* what, const std::string& value) {
  if (HoldsControl(value)) throw std::runtime_error(std::string(what) + " holds a control character");
}

void CheckPort(const char* what, int port) {
  if (port < 1 || port > 65535) {
    throw std::runtime_error(std::string(what) + " port " + std::to_string(port) + " is not between 1 and 65535");
  }
}

}  // namespace

std::string WriteGatewayProfile(const std::string& startFolder, const std::string& profileName,
                                const TvlGatewayAccount& account, std::string& key) {
  // The guard's destructor runs on return and on every throw below, so the caller's key is
  // cleansed and emptied even when validation fails.
  struct WipeKey {
    std::string& key;
    ~WipeKey() {
      if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
      key.clear();
    }
  } wipe{key};
  if (profileName.empty()) throw std::runtime_error("A gateway profile needs a name");
  if (account.Host.empty()) throw std::runtime_error("A gateway profile needs the mailbox service's host");
  // The domain becomes part of the record's file name, so a domain holding "@", "/" or "\" is
  // refused before any path is built.
  if (account.Domain.empty() || account.Domain.find_first_of("@/\\") != std::string::npos) {
    throw std::runtime_error("A gateway profile needs a mailbox domain (without \"@\" or \"/\")");
  }
  CheckText("The profile name", profileName);
  CheckText("The host", account.Host);
  CheckText("The domain", account.Domain);
  CheckText("The description", account.Description);
  CheckPort("The mailbox", account.ClientPort);
  CheckPort("The messenger", account.MessengerPort);
  if (key.empty()) throw std::runtime_error("The gateway key is empty");
  // The limit counts the bytes of the Windows-1252 form of the key, not of its UTF-8 text.
  if (Utf8ToWin1252(key).size() > 10) throw std::runtime_error("The gateway key is longer than 10 characters");

  const std::string home = IncludeTrailingPathDelimiter(startFolder);
  const std::string file = home + "aci/SMD@" + account.Domain + ".aci";
  TVeloraClientInformationFile aci(nullptr, file);
  aci.VeloraFolder = home;
  // Loading first keeps the values of an existing record that the calls below do not set.
  aci.Load();
  aci.SetValues("ProfileName", profileName);
  aci.SetValues("Userid", "SMD");
  aci.SetValues("Theirdomain", account.Domain);
  aci.SetValues("clienttype", "10");
  aci.SetValues("IPAddress", account.Host);
  aci.SetValues("port", std::to_string(account.MessengerPort));
  aci.SetValues("popport", std::to_string(account.ClientPort));
  if (!account.Description.empty()) aci.SetValues("Name", account.Description);
  // Secrets already held in the record's protected block stay with it.
  aci.Descure();
  aci.SetValues("currentkey", key);
  aci.Save(true, file, true);
  return file;
}

std::unique_ptr<tlegacyVeloraProfile> OpenMailboxProfile(const std::string& startFolder,
                                                         const std::string& name) {
  const std::string home = IncludeTrailingPathDelimiter(startFolder);
  // A name holding a path separator or a control character gets the same error as an unknown name,
  // before any file is looked at.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || HoldsControl(name)) {
    throw std::runtime_error("No profile named " + Printable(name) + " in " + home);
  }
  std::string base = name;
  // A trailing ".yri" in any letter case is dropped, so "Work.YRI" and "Work" both look for
  // Work.yri.
  if (SameText(fs::path(name).extension().string(), ".yri")) base = name.substr(0, name.size() - 4);
  if (FileExists(home + base + ".yri")) return std::make_unique<tlegacyVeloraProfile>(home, base, true);

  const std::string aciFolder = home + "aci/";
  std::string record;
  if (FileExists(aciFolder + name + ".aci")) {
    record = name;
  } else if (DirectoryExists(aciFolder)) {
    std::error_code ec;
    // The error-code overload keeps an unreadable folder from throwing; the loop then sees no
    // entries, and the first matching record it meets ends the scan.
    for (const auto& entry : fs::directory_iterator(aciFolder, ec)) {
      if (!entry.is_regular_file() || !SameText(entry.path().extension().string(), ".aci")) continue;
      try {
        if (SameText(ValueFor(ReadAnsiLines(entry.path().string()), "ProfileName"), name)) {
          record = entry.path().stem().string();
          break;
        }
      } catch (const std::exception&) {
        // An unreadable record names no profile.
      }
    }
  }
  if (record.empty()) throw std::runtime_error("No profile named " + name + " in " + home);
  auto profile = std::make_unique<tlegacyVeloraProfile>(aciFolder, record, true);
  // The record alone holds the account values, so they are copied into the profile before it is
  // returned.
  profile->fillFromACI();
  return profile;
}

}  // namespace velora
