// Profiles: one organisation mailbox the node acts for — its account on the
// legacy store-and-forward service, its delivery folders, what to run after a
// download, tracking options, and its ACI record (certificates, endpoints,
// service categories).
//
// Profile files ("<name>.yri" in the start folder) keep the format of the
// older product family: one record per line, each a length (one byte, or the
// byte 255 and two bytes least significant first) followed by the line's
// characters (low 8 bits) exclusive-or'ed with the low 8 bits of the length.
//
// Threads: profiles are created and changed on the main thread, or by a
// server thread for its own read-only profile; a writable profile must not be
// changed while the background cycle uses it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "identity/aci.h"

namespace velora {

struct TveloraFolders {
  std::string healthmessage;  // where received health messages are delivered
  std::string outbound;       // what the background cycle seals and sends
  std::string other;
  std::string tracking;
  std::string hl7ack;
};

enum TvlWinDisplayModes {
  vldmhide, vldmshownormal, vldmshowminimized, vldmshowmaximized, vldmshowNoActive, vldmshow,
  vldmminimized, vldmshowminimizednoactive, vldmrestore, vldmshowdefault
};

struct tVeloraPostDownload {
  std::string EXEName;
  std::string Switches;
  std::string StartIn;
  int DisplayModeIndex = 0;  // a TvlWinDisplayModes position
  std::vector<std::string> FileExtensions;
};

// Encodes lines as a profile file (each line trimmed first). Throws
// std::runtime_error for a line longer than 65535 characters.
std::string EncodeProfileLines(const std::vector<std::string>& lines);
// Decodes a profile file's records into lines (UTF-8); a record cut short by
// the end of the file gives what is there.
std::vector<std::string> DecodeProfileLines(std::string_view bytes);

class tlegacyVeloraProfile {
 public:
  // Finds or creates the profile "name" for the start folder: an existing
  // profile file (with or without ".yri"), an ACI file (with or without
  // ".aci"), an account key file (".yrk", not supported: throws), or "default"
  // (any letter case). A read-only profile creates no folder and writes no
  // file. Throws std::runtime_error: "CREATE PROFILE: Identifier <name> cannot
  // be used to create a profile." for any other name, and the loading errors.
  tlegacyVeloraProfile(const std::string& startFolder, const std::string& name, bool readOnly);
  ~tlegacyVeloraProfile();  // wipes the mailbox key from memory
  tlegacyVeloraProfile(const tlegacyVeloraProfile&) = delete;
  tlegacyVeloraProfile& operator=(const tlegacyVeloraProfile&) = delete;

  int ClientPort = 21110;     // mailbox (POP3) port of the legacy service
  int MessengerPort = 21025;  // messenger (SMTP) port
  std::string Host;
  std::string userID;  // user@domain
  std::string InvestigationIdentifier;
  TveloraFolders Folders;
  tVeloraPostDownload PostDownload;
  bool GenerateTracking = false;
  bool StoreOriginal = false;
  std::string ForwardTo;
  std::string forwardUsing;
  std::string OrganisationName;
  std::string Key;  // the mailbox key, at most 10 characters
  std::string Options;
  std::string Description;
  bool readOnly;
  std::unique_ptr<TVeloraClientInformationFile> ACI;
  std::string FilePath;  // empty for the default profile and one made from an ACI file

  // Clears the tracking flags, sets FilePath and, when the file exists, fills
  // the fields from it. Throws std::runtime_error for a file that decodes to
  // nothing and for account key files.
  void loadProfile(const std::string& fileName);
  // Writes the profile file (replaced whole). Throws "UPDATE PROFILE:
  // Attempting to save a read only profile" for a read-only profile.
  void Update();
  // Copies the mailbox values of the ACI record into the profile.
  void fillFromACI();
  // The decoded lines joined with CR LF when there are more than six and the
  // key (line 4) is set; otherwise empty. Throws std::runtime_error when the
  // file cannot be read or is an account key file.
  static std::string loadYR2Profile(const std::string& fileName);
  // Whether the profile file's user ID (line 3) is userID, ignoring case.
  // Throws "CHECK PROFILE USERNAME: Faulty Profile <file>" for a file that
  // decodes to nothing.
  static bool CheckProfileUsername(const std::string& userID, const std::string& fileName);

  // The profile file's name without folder and extension.
  std::string ProfileName() const;
  std::string ReceiverEndpointURL() const { return ACI->Values("URL"); }
  void SetReceiverEndpointURL(const std::string& url) { ACI->updateProperty("URL", url); }
  std::string SenderTransportURL() const { return ACI->Values("SenderTransportURL"); }
  void SetSenderTransportURL(const std::string& url) { ACI->updateProperty("SenderTransportURL", url); }
  // Key; else the ACI's "currentkey", opening its protected block if needed.
  std::string SecureKey();
  // The ACI's "emailpassword", opening its protected block if needed.
  std::string emailpassword();
  bool isSMDGateWay() const;
  // The part of userID after its first "@", in lower case; empty without "@".
  std::string DomainName() const;
  std::string HealthMessageFolder() const { return Folders.healthmessage; }
  void SetHealthMessageFolder(const std::string& folder) { Folders.healthmessage = folder; }

 private:
  std::vector<std::string> ProfileLines() const;
};

}  // namespace velora
