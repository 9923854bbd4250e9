// Client of the legacy store-and-forward mailbox service: the mailbox (the
// "client service", spoken as POP3) and the messenger (spoken as SMTP) on one
// host, both authenticated with SASL CRAM-MD5, plus the service's own commands
// "cert", "notify" and "ACI" (messenger) and "TOP SMD" (mailbox).
//
// Every operation can act as the profile's own mailbox user (AsUser empty) or
// as another mailbox user of the same service, whose password is derived from
// the gateway's key. Each operation returns a transcript built from the
// service's reply lines, which callers parse.
//
// The service is reached over plain TCP: its host must be on a trusted
// network. The account key and the passwords derived from it never appear in
// transcripts, logs or exception texts, and are wiped from memory after use.
//
// Threads: a client has no locking of its own and is used by one thread at a
// time; a client shared by several threads must be used under the caller's
// lock. Abort() is the one call that may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

class tlegacyVeloraProfile;

// Which connections a login needs.
enum tvlClientServiceType { vlsvcClient = 0, vlsvcMessenger = 1, vlsvcBoth = 2 };

// Called for each fetched message with its text (lines ended by CR LF). Both
// flags are false on entry: set ADeleteMsg to have the message deleted from the
// mailbox, AHandled to report that it was dealt with. Runs on the thread that
// called FetchMessages.
using TvlMessageReceivedEvent =
    std::function<void(const std::string& AMessageText, bool& ADeleteMsg, bool& AHandled)>;

// The mailbox service did not answer (connect, read or write) within the
// client's time-out, or the client was aborted. The connection is closed when
// this is raised. It always reaches the caller, also where other read failures
// end an operation quietly.
class EvlGatewayTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value meant for a command line (identifier, address, message number, user
// name) holds a control character; nothing of the operation was sent.
class EvlGatewayRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reply to a "cert" command: the first four characters carry the status
// ("250 " or "550 "), the client version is the integer between the first "("
// and the next ")", the mailbox address the text between the first ") " and
// the next ":".
struct TvlCertReply {
  std::string line;     // the reply line as read
  std::string status;   // its first four characters
  int clientVersion = -1;  // -1 when not a number
  std::string mailbox;     // empty when absent
  bool is250() const { return status == "250 "; }
  bool is550() const { return status == "550 "; }
};
// Parses one "cert" reply line; any text parses (missing parts stay empty).
TvlCertReply ParseCertReply(std::string_view line);

// The duplicate report of the messenger service for an SMD message ID.
inline constexpr std::string_view kDuplicateReport = "551 -ERR The SMD message ID is a duplicate";
// Whether a transcript or exception text holds the duplicate report (letter
// case ignored).
bool HoldsDuplicateReport(std::string_view text);

// The connect and read time-out of gateway clients, a setting looked up in
// this order: the environment variable VELORA_GATEWAY_TIMEOUT (seconds), the
// line "GatewayTimeout=<seconds>" of "velora.settings" in the start folder,
// then 30 seconds. Values that are not a positive number are ignored.
std::chrono::milliseconds GatewayTimeoutSetting();

class vlVeloraClient {
 public:
  // A bare client: no profile, nobody logged in, time-out from the setting.
  vlVeloraClient();
  // Ends both sessions (QUIT) and closes both connections; errors are ignored.
  ~vlVeloraClient();
  vlVeloraClient(const vlVeloraClient&) = delete;
  vlVeloraClient& operator=(const vlVeloraClient&) = delete;

  // The profile whose account is used (Host, ClientPort, MessengerPort,
  // userID, SecureKey or emailpassword); borrowed, must outlive the client.
  tlegacyVeloraProfile* Profile() const { return fProfile; }
  void setProfile(tlegacyVeloraProfile* profile) { fProfile = profile; }
  TvlMessageReceivedEvent OnMessageReceived;
  bool StayConnected = false;  // kept for callers; no operation reads it
  // Connect, read and write time-out of each step, and the deadline of each
  // operation as a whole (login included): a listing, a cert request, a
  // sending ends within it however slowly the service answers. A fetch gives
  // each message its own deadline.
  std::chrono::milliseconds Timeout;

  // The user of the last successful login; empty when nobody is logged in.
  const std::string& LoggedInUser() const { return fLoggedInUser; }
  // Why the last login failed (connection, refusal), for messages to users;
  // never holds the key or a password. Empty after a successful login.
  const std::string& LastLoginError() const { return fLastLoginError; }

  // Connects and authenticates the connections the service type needs, as
  // AsUser (empty: the profile's userID with the key; otherwise AsUser with
  // its lower case, "-" and the key). Connections open for the same user are
  // reused; another user logs out first. Returns false when connecting or
  // authenticating fails. Throws std::runtime_error "LOGIN: Profile not
  // assigned", "LOGIN: Profile has no credentials", EvlGatewayTimeout and
  // EvlGatewayRefused.
  bool login(tvlClientServiceType Aservice, const std::string& AsUser);
  // Ends both sessions; errors are ignored.
  void Logout();
  // Closes both connections at once from any thread: a step waiting for the
  // service fails at once, and so does every later one.
  void Abort();

  // The mailbox's unique-id listing: "number uid" lines, each ended by CR LF;
  // empty when the service refuses the listing.
  std::string ListMessages(const std::string& AsUser);
  // One "cert <identifier>" per non-empty item; the reply lines, each ended
  // by CR LF. Logs in even for an empty list.
  std::string CertRequest(const std::vector<std::string>& AList, const std::string& AsUser);
  // One "notify <item>" per non-empty item; the reply lines.
  std::string Notify(const std::vector<std::string>& AList, const std::string& AsUser);
  // One "ACI <identifier>" per non-empty item: "[identifier]", the reply
  // lines up to and including ".", and an empty line.
  std::string ACIRequest(const std::vector<std::string>& Alist, const std::string& AsUser);
  // The "TOP SMD" listing, ALimit entries at most (-1: all).
  std::string SMDTOP(const std::string& AsUser, int ALimit);
  // Retrieves each numbered message, hands it to OnMessageReceived and
  // deletes it when asked. Throws "Fetch messages: No OnMessageReceivedEvent
  // assigned." without a callback.
  std::string FetchMessages(const std::vector<std::string>& Alist, const std::string& AsUser);
  // Deletes each message ("dele <item>"; an item may carry a date after a
  // space); the reply lines, or empty when a step failed. Logs out after
  // going through the whole list.
  std::string DeleteMessages(const std::vector<std::string>& Alist, const std::string& AsUser);
  // Submits one mail message from AFrom to ATo whose lines are Alist (dot-
  // stuffed on the wire). Returns the four replies, each ended by CR LF.
  // Throws when the message was not accepted: "FROM exchanged failed ",
  // "TO exchanged failed " or "DATA exchanged failed " followed by the reply
  // and CR LF (a duplicate report is found with HoldsDuplicateReport), and
  // "Negotiation terminated unexpectedly" / "Data  Exchanged terminated
  // unexpectedly" when the connection closed.
  std::string SendMessage(const std::string& AFrom, const std::string& ATo,
                          const std::vector<std::string>& Alist, const std::string& AsUser);

  class Connection;  // one line-based TCP session (internal)

 private:
  class OperationDeadline;
  tlegacyVeloraProfile* fProfile = nullptr;
  std::unique_ptr<Connection> fClientService;     // mailbox (POP3)
  std::unique_ptr<Connection> fMessengerService;  // messenger (SMTP)
  std::string fLoggedInUser;
  std::string fLastLoginError;
  // The credentials holder: the user name of the current session and whether
  // its password is the key itself (the profile's own user) or derived from
  // it. The password is never kept.
  std::string fHolderUser;
  bool fHolderSelf = true;

  bool ClientOpen() const;
  bool MessengerOpen() const;
  void RequireLogin(tvlClientServiceType service, const std::string& AsUser);
};

}  // namespace velora
