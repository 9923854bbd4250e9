/*
 * Implements the mailbox gateway client. A vlVeloraClient holds two Connections: the mailbox,
 * spoken as POP3, and the messenger, spoken as SMTP. Each public operation opens an
 * OperationDeadline, checks its command values for control characters and logs in through
 * RequireLogin before it writes commands and gathers reply lines into a transcript. login builds
 * the password from the key that AccountKey reads and answers CRAM-MD5 with CramMd5Answer, while
 * Secret and Wipe clear that material. Quietly turns read failures into false so that loops stop
 * early, and Logout ends both sessions with QUIT.
 */
#include "gateway/gateway.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/ip/host_name.hpp>
#include <algorithm>
#include <cctype>
#include <mutex>
#include <cstdlib>

#include "common/common.h"
#include "gateway/internal/connection.h"
#include "identity/profile.h"

namespace velora {
namespace {

constexpr std::string_view kCRLF = "\r\n";
// Key bytes kept after conversion; a 14-byte converted key keeps its first 10 bytes.
constexpr size_t kMaxKeyBytes = 10;
// Size cap on a gathered listing, ACI reply or fetched message.
constexpr size_t kMaxMessageBytes = 64 * 1024 * 1024;
constexpr std::chrono::milliseconds kDefaultTimeout{30000};
// Logout waits at most this long, or Timeout if that is shorter, for each QUIT reply.
constexpr std::chrono::milliseconds kGoodbyeTimeout{2000};

void Wipe(std::string& s) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store; clear
  // then leaves the text empty.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// A secret text that is wiped when it goes out of scope. Room is reserved up
// front so that appending never leaves a copy behind in a freed buffer.
class Secret {
 public:
  Secret() { text.reserve(256); }
  ~Secret() { Wipe(text); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::string text;
};

// Any reply that does not begin with "+OK" fails this test, so a bare "+" SASL challenge fails it
// and a challenge can be told apart from success.
bool IsOK(std::string_view reply) { return StartsText(reply, "+OK"); }

// The profile's key as single-byte text of at most 10 characters: its
// SecureKey, else its e-mail password. Reading them may open the profile's
// protected block in memory, which changes the record: clients of one profile
// on several threads take turns.
void AccountKey(tlegacyVeloraProfile& profile, Secret& key) {
  // One static mutex for the whole process, so key reads of every profile, not only the same one,
  // are serialised.
  static std::mutex profileKeys;
  std::lock_guard<std::mutex> hold(profileKeys);
  // Source 0 is SecureKey and source 1 is emailpassword. The second is read only when the first
  // gave an empty text.
  for (int source = 0; source < 2 && key.text.empty(); ++source) {
    std::string value = source == 0 ? profile.SecureKey() : profile.emailpassword();
    std::string single = Utf8ToWin1252(value);
    // Every intermediate copy is wiped, so only key.text holds the key afterwards.
    Wipe(value);
    key.text.append(single, 0, std::min(single.size(), kMaxKeyBytes));
    Wipe(single);
  }
  if (key.text.empty()) throw std::runtime_error("LOGIN: Profile has no credentials");
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus room for the NUL that EVP_EncodeBlock
  // writes; 5 bytes give 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // n excludes the NUL, so the resize drops it.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// False when the text is not Base64.
bool Base64Decode(std::string_view text, std::string& out) {
  // EVP_DecodeBlock takes only whole four-character groups.
  if (text.empty() || text.size() % 4 != 0) return false;
  out.assign(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t length = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' takes one byte off;
  // "QQ==" decodes to 3 bytes and keeps 1.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && length > 0; --i) --length;
  out.resize(length);
  return true;
}

// The CRAM-MD5 answer (RFC 2195) to a Base64 challenge: Base64 of the user,
// a blank and the lower-case hex HMAC-MD5 of the challenge under the password.
// Throws std::runtime_error for a challenge that is not Base64.
std::string CramMd5Answer(const std::string& user, const std::string& password,
                          std::string_view challengeBase64) {
  std::string challenge;
  // Trim removes the blank that follows "334" or "+" in the challenge line.
  if (!Base64Decode(Trim(challengeBase64), challenge)) {
    throw std::runtime_error("the service sent a CRAM-MD5 challenge that is not Base64");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The password is the HMAC key and the decoded challenge is the data; for MD5, length comes back
  // as 16.
  if (HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
           reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest,
           &length) == nullptr) {
    throw std::runtime_error("HMAC-MD5 is not available");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string answer = user + " ";
  // Each digest byte becomes two hex digits, high nibble first: 0x3a gives "3a".
  for (unsigned int i = 0; i < length; ++i) {
    answer += kHex[digest[i] >> 4];
    answer += kHex[digest[i] & 15];
  }
  // The digest is cleansed here, but the answer text is returned to the caller as is.
  OPENSSL_cleanse(digest, sizeof digest);
  return Base64Encode(answer);
}

// Refuses values that would reach a command line with control characters,
// before anything is sent.
void CheckValue(std::string_view what, std::string_view value) {
  // The check runs before any login or write, so a CR or LF in a value can never start a second
  // command on the connection.
  if (HoldsControl(value)) {
    throw EvlGatewayRefused("Mailbox gateway: refused " + std::string(what) +
                            " holding a control character: " + Printable(value));
  }
}

void CheckValues(std::string_view what, const std::vector<std::string>& values) {
  // The first offending value throws, so nothing of the list is sent.
  for (const auto& value : values) CheckValue(what, value);
}

// The local host name for EHLO, reduced to the characters a domain may hold.
std::string HeloName() {
  std::string name;
  try {
    // A failing host-name lookup is ignored and ends as "localhost".
    name = boost::asio::ip::host_name();
  } catch (const std::exception&) {
  }
  std::string clean;
  for (char c : name) {
    // Only letters, digits, '-' and '.' are kept: "my_host" becomes "myhost".
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') clean += c;
  }
  return clean.empty() ? "localhost" : clean;
}

// A mail body on the wire: every line ended by CR LF (line ends inside an
// entry split it into lines), lines beginning with "." doubled, then the empty
// line and the terminating ".".
std::string MailData(const std::vector<std::string>& lines) {
  std::string data;
  auto add = [&data](std::string_view line) {
    // Dot-stuffing: ".x" goes out as "..x", so the receiver never reads a body line as the
    // terminator.
    if (!line.empty() && line[0] == '.') data += '.';
    data.append(line);
    data.append(kCRLF);
  };
  for (const auto& entry : lines) {
    // Entries without CR or LF skip splitting; others go through SplitLines and are stuffed line
    // by line.
    if (entry.find_first_of("\r\n") == std::string::npos) {
      add(entry);
    } else {
      for (const auto& line : SplitLines(entry)) add(line);
    }
  }
  // The body therefore ends with an empty line, then the "." line.
  data.append(kCRLF);
  data.append(".\r\n");
  return data;
}

// Runs f; a read or write failure other than a time-out or a refusal comes
// back as false.
template <class F>
bool Quietly(F f, std::string* reason = nullptr) {
  // Time-outs and refusals are rethrown so that they always reach the caller. Any other exception
  // gives false, with its text stored in *reason when one is given.
  try {
    f();
    return true;
  } catch (const EvlGatewayTimeout&) {
    throw;
  } catch (const EvlGatewayRefused&) {
    throw;
  } catch (const std::exception& e) {
    if (reason != nullptr) *reason = e.what();
    return false;
  }
}

}  // namespace

// Bounds every step of one operation of a client by one deadline, the
// client's Timeout from the operation's start, on both connections: a service
// that sends a line just before each step would time out cannot stretch the
// operation past it. An operation run inside another (a login inside a
// listing) keeps the outer deadline.
class vlVeloraClient::OperationDeadline {
 public:
  explicit OperationDeadline(vlVeloraClient& client) : client_(client) {
    // A deadline already set on either connection means an outer operation owns it, and this one
    // is nested.
    nested_ = client.fClientService->Deadline() != Connection::Clock::time_point::max() ||
              client.fMessengerService->Deadline() != Connection::Clock::time_point::max();
    if (!nested_) Renew();
  }
  ~OperationDeadline() {
    // Only the outer guard clears the deadlines, so a nested login cannot lift its caller's
    // deadline.
    if (nested_) return;
    client_.fClientService->ClearDeadline();
    client_.fMessengerService->ClearDeadline();
  }
  OperationDeadline(const OperationDeadline&) = delete;
  OperationDeadline& operator=(const OperationDeadline&) = delete;
  // A fresh deadline from now (each message of a fetch gets its own).
  void Renew() {
    if (nested_) return;
    // Both connections get the same time point, and Timeout also serves as the per-step limit.
    const auto deadline = Connection::Clock::now() + client_.Timeout;
    client_.fClientService->SetDeadline(deadline, client_.Timeout);
    client_.fMessengerService->SetDeadline(deadline, client_.Timeout);
  }

 private:
  vlVeloraClient& client_;
  bool nested_ = false;
};

TvlCertReply ParseCertReply(std::string_view line) {
  TvlCertReply reply;
  reply.line = std::string(line);
  // substr stops at the end of the line, so a line shorter than four characters gives a status
  // that is neither "250 " nor "550 ".
  reply.status = std::string(line.substr(0, 4));
  reply.clientVersion = DigitsValue(Trim(lop(line, "(", ")")));
  reply.mailbox = lop(line, ") ", ":");
  return reply;
}

bool HoldsDuplicateReport(std::string_view text) { return ContainsText(text, kDuplicateReport); }

std::chrono::milliseconds GatewayTimeoutSetting() {
  auto seconds = [](const std::string& text) {
    // Text that is not a positive number yields 0 ms, which the callers below treat as unset; "45"
    // gives 45000 ms.
    int value = DigitsValue(Trim(text));
    return value > 0 ? std::chrono::milliseconds(value * 1000LL) : std::chrono::milliseconds(0);
  };
  // The environment variable takes precedence over the settings file.
  if (const char* env = std::getenv("VELORA_GATEWAY_TIMEOUT"); env != nullptr) {
    if (auto value = seconds(env); value.count() > 0) return value;
  }
  const std::string settings = StartDir() + "velora.settings";
  if (FileExists(settings)) {
    try {
      if (auto value = seconds(ValueFor(ReadAnsiLines(settings), "GatewayTimeout")); value.count() > 0) {
        return value;
      }
    } catch (const std::exception&) {
      // An unreadable settings file leaves the default in force.
    }
  }
  return kDefaultTimeout;
}

// ---------------------------------------------------------------------------
// vlVeloraClient

vlVeloraClient::vlVeloraClient()
    : Timeout(GatewayTimeoutSetting()),
      fClientService(std::make_unique<Connection>("mailbox")),
      fMessengerService(std::make_unique<Connection>("messenger")) {}

// The destructor sends QUIT on each open connection through Logout.
vlVeloraClient::~vlVeloraClient() { Logout(); }

bool vlVeloraClient::ClientOpen() const { return fClientService->Connected(); }
bool vlVeloraClient::MessengerOpen() const { return fMessengerService->Connected(); }

void vlVeloraClient::Abort() {
  fClientService->Abort();
  fMessengerService->Abort();
}

bool vlVeloraClient::login(tvlClientServiceType Aservice, const std::string& AsUser) {
  // The deadline covers the whole login; when it runs inside an operation, the operation's
  // deadline applies.
  OperationDeadline bounded(*this);
  if (fProfile == nullptr) throw std::runtime_error("LOGIN: Profile not assigned");
  Secret key;
  AccountKey(*fProfile, key);
  CheckValue("a mailbox user", AsUser);

  // Unless AsUser equals the user of the current session, both sessions end and the holder is set
  // afresh; an empty AsUser means the profile's userID with the bare key.
  if (fLoggedInUser.empty() || AsUser != fLoggedInUser) {
    Logout();
    fHolderUser = AsUser.empty() ? fProfile->userID : AsUser;
    fHolderSelf = AsUser.empty();
  }
  CheckValue("a mailbox user", fHolderUser);
  // The password is made afresh from the key for each login and wiped after.
  Secret password;
  // The reserve happens while the text is still empty, so any reallocation moves no secret bytes.
  password.text.reserve(fHolderUser.size() + 1 + key.text.size());
  // Holder "Alice" with key K gives the password "alice-K"; the profile's own user gets K alone.
  if (!fHolderSelf) {
    password.text.append(LowerCase(fHolderUser));
    password.text += '-';
  }
  password.text.append(key.text);
  const std::string user = AsUser.empty() ? fProfile->userID : AsUser;
  const std::string& host = fProfile->Host;

  // Ports must lie in 1..65535; 0 or 70000 throws before any connection is made.
  auto port = [](int value, const char* what) -> uint16_t {
    if (value <= 0 || value > 65535) {
      throw std::runtime_error(std::string("the profile's ") + what + " port " +
                               std::to_string(value) + " is out of range");
    }
    return static_cast<uint16_t>(value);
  };

  // The mailbox is connected only when it is closed and the service type needs it.
  if (!ClientOpen() && (Aservice == vlsvcClient || Aservice == vlsvcBoth)) {
    Connection& pop = *fClientService;
    std::string refusal;
    bool ok = Quietly([&] {
        pop.Connect(host, port(fProfile->ClientPort, "mailbox"), Timeout);
        std::string greeting = pop.ReadReplyLine();
        if (!IsOK(greeting)) {
          refusal = "the mailbox service greeted with: " + greeting;
          return;
        }
        pop.WriteLine("AUTH CRAM-MD5");
        std::string challenge = pop.ReadReplyLine();
        // A challenge must begin with "+" but not "+OK"; substr(1) drops that "+".
        if (challenge.empty() || challenge[0] != '+' || IsOK(challenge)) {
          refusal = "the mailbox service refused CRAM-MD5: " + challenge;
          return;
        }
        pop.WriteLine(CramMd5Answer(fHolderUser, password.text, challenge.substr(1)));
        std::string verdict = pop.ReadReplyLine();
        if (!IsOK(verdict)) refusal = "the mailbox service refused the login of " + fHolderUser + ": " + verdict;
    }, &refusal);
    // refusal is filled either by the lambda, when the service answered with a refusal and ok
    // stays true, or by Quietly from an exception. Closing the connection makes the next login
    // reconnect.
    if (!ok || !refusal.empty()) {
      fLastLoginError = refusal;
      pop.Close();
      return false;
    }
    fLoggedInUser = user;
  }

  // An open messenger ends the login as a success whatever Aservice asked for.
  if (MessengerOpen()) {
    fLastLoginError.clear();
    return true;
  }
  if (Aservice == vlsvcMessenger || Aservice == vlsvcBoth) {
    Connection& smtp = *fMessengerService;
    std::string refusal;
    bool ok = Quietly([&] {
        smtp.Connect(host, port(fProfile->MessengerPort, "messenger"), Timeout);
        std::string greeting = smtp.ReadSmtpReply();
        if (!StartsText(greeting, "220")) {
          refusal = "the messenger service greeted with: " + greeting;
          return;
        }
        smtp.WriteLine("EHLO " + HeloName());
        // A reply that does not begin with "250" to EHLO leads to a HELO retry.
        if (!StartsText(smtp.ReadSmtpReply(), "250")) {
          smtp.WriteLine("HELO " + HeloName());
          std::string helo = smtp.ReadSmtpReply();
          if (!StartsText(helo, "250")) {
            refusal = "the messenger service refused HELO: " + helo;
            return;
          }
        }
        smtp.WriteLine("AUTH CRAM-MD5");
        std::string challenge = smtp.ReadSmtpReply();
        // 334 carries the challenge; substr(3) drops the code and Trim drops the blank.
        if (!StartsText(challenge, "334")) {
          refusal = "the messenger service refused CRAM-MD5: " + challenge;
          return;
        }
        smtp.WriteLine(CramMd5Answer(fHolderUser, password.text, challenge.substr(3)));
        std::string verdict = smtp.ReadSmtpReply();
        // 235 means the authentication was accepted.
        if (!StartsText(verdict, "235")) {
          refusal = "the messenger service refused the login of " + fHolderUser + ": " + verdict;
        }
    }, &refusal);
    if (!ok || !refusal.empty()) {
      fLastLoginError = refusal;
      smtp.Close();
      return false;
    }
    fLoggedInUser = user;
  }
  fLastLoginError.clear();
  return true;
}

void vlVeloraClient::Logout() {
  // The user is cleared first, so nobody counts as logged in even when QUIT fails.
  fLoggedInUser.clear();
  for (Connection* connection : {fClientService.get(), fMessengerService.get()}) {
    if (!connection->Connected()) continue;
    try {
      // The short time-out keeps a silent service from holding the destructor for a full Timeout;
      // with Timeout 30 s, the wait is 2 s.
      connection->SetTimeout(std::min(Timeout, kGoodbyeTimeout));
      connection->WriteLine("QUIT");
      // The reply is read only to let the service finish QUIT; its text is discarded.
      connection->ReadReplyLine();
    } catch (const std::exception&) {
      // The session ends either way.
    }
    // Each open connection is closed whether or not QUIT succeeded.
    connection->Close();
  }
}

void vlVeloraClient::RequireLogin(tvlClientServiceType service, const std::string& AsUser) {
  if (!login(service, AsUser)) {
    // The message names only the service; the details stay in LastLoginError.
    throw std::runtime_error(service == vlsvcClient ? "Login Failed on Client service"
                                                    : "Login Failed on Messenger service");
  }
}

std::string vlVeloraClient::ListMessages(const std::string& AsUser) {
  OperationDeadline bounded(*this);
  RequireLogin(vlsvcClient, AsUser);
  std::string result;
  // login returns true as soon as the messenger is open, so the mailbox may still be closed here,
  // and the result is then empty.
  if (!ClientOpen()) return result;
  Connection& pop = *fClientService;
  pop.WriteLine("UIDL");
  if (!IsOK(pop.ReadReplyLine())) return result;
  for (;;) {
    std::string line = pop.ReadRawLine();
    if (line == ".") break;
    // The line is un-stuffed: "..x" becomes ".x".
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    result += line;
    result += kCRLF;
    // This throw is not inside Quietly, so it reaches the caller.
    if (result.size() > kMaxMessageBytes) throw std::runtime_error("The unique-id listing is too long");
  }
  return result;
}

std::string vlVeloraClient::CertRequest(const std::vector<std::string>& AList,
                                        const std::string& AsUser) {
  OperationDeadline bounded(*this);
  // All identifiers are checked before the login, unlike in Notify and ACIRequest, which return
  // early on an empty list.
  CheckValues("an identifier", AList);
  RequireLogin(vlsvcMessenger, AsUser);
  std::string result;
  for (const auto& item : AList) {
    if (item.empty()) continue;
    if (!MessengerOpen()) break;
    fMessengerService->WriteLine("cert " + item);
    std::string line;
    // A read failure ends the loop and keeps the replies gathered so far; a write failure at the
    // line above propagates.
    if (!Quietly([&] { line = fMessengerService->ReadReplyLine(); })) break;
    result += line;
    result += kCRLF;
  }
  return result;
}

std::string vlVeloraClient::Notify(const std::vector<std::string>& AList, const std::string& AsUser) {
  // An empty list returns before any login.
  if (AList.empty()) return {};
  OperationDeadline bounded(*this);
  CheckValues("a notification", AList);
  RequireLogin(vlsvcMessenger, AsUser);
  std::string result;
  for (const auto& item : AList) {
    if (!MessengerOpen()) break;
    if (item.empty()) continue;
    fMessengerService->WriteLine("notify " + item);
    std::string line;
    if (!Quietly([&] { line = fMessengerService->ReadReplyLine(); })) break;
    result += line;
    result += kCRLF;
  }
  return result;
}

std::string vlVeloraClient::ACIRequest(const std::vector<std::string>& Alist,
                                       const std::string& AsUser) {
  if (Alist.empty()) return {};
  OperationDeadline bounded(*this);
  CheckValues("an identifier", Alist);
  RequireLogin(vlsvcMessenger, AsUser);
  std::string result;
  for (const auto& item : Alist) {
    if (item.empty()) continue;
    if (!MessengerOpen()) break;
    // The bracketed header goes into the transcript before the command is written.
    result += "[" + item + "]";
    result += kCRLF;
    fMessengerService->WriteLine("ACI " + item);
    bool read = Quietly([&] {
      for (;;) {
        std::string line = fMessengerService->ReadReplyLine();
        result += line;
        result += kCRLF;
        if (line == ".") break;
        // This throw happens inside Quietly, so it only ends the loop, and the partial transcript
        // is returned.
        if (result.size() > kMaxMessageBytes) throw std::runtime_error("ACI reply too long");
      }
    });
    if (!read) break;
    result += kCRLF;
  }
  return result;
}

std::string vlVeloraClient::SMDTOP(const std::string& AsUser, int ALimit) {
  OperationDeadline bounded(*this);
  RequireLogin(vlsvcClient, AsUser);
  std::string result;
  if (ClientOpen()) {
    Connection& pop = *fClientService;
    // -1 sends "TOP SMD *"; 20 sends "TOP SMD 20".
    pop.WriteLine("TOP SMD " + (ALimit == -1 ? std::string("*") : std::to_string(ALimit)));
    std::string status = pop.ReadReplyLine();
    result += status;
    if (IsOK(status)) {
      bool read = Quietly([&] {
        for (;;) {
          std::string line = pop.ReadReplyLine();
          result += line;
          result += kCRLF;
          if (line == ".") break;
          if (result.size() > kMaxMessageBytes) throw std::runtime_error("TOP SMD listing too long");
        }
      });
      // After a read failure, the partial text is returned without the closing CR LF.
      if (!read) return result;
    }
  }
  result += kCRLF;
  return result;
}

std::string vlVeloraClient::FetchMessages(const std::vector<std::string>& Alist,
                                          const std::string& AsUser) {
  if (Alist.empty()) return {};
  // The callback is checked before any deadline or login.
  if (!OnMessageReceived) throw std::runtime_error("Fetch messages: No OnMessageReceivedEvent assigned.");
  OperationDeadline bounded(*this);
  CheckValues("a message number", Alist);
  RequireLogin(vlsvcClient, AsUser);
  bool deleted = false;
  // On any exit, return or exception, after at least one deletion, the guard logs out. POP3
  // applies the marked deletions only once QUIT is sent.
  struct LogoutIfDeleted {
    vlVeloraClient& client;
    bool& deleted;
    ~LogoutIfDeleted() {
      if (deleted) client.Logout();
    }
  } guard{*this, deleted};

  std::string result;
  Connection& pop = *fClientService;
  for (const auto& item : Alist) {
    if (item.empty()) continue;
    if (!ClientOpen()) break;
    // Each message gets a fresh deadline; in a nested call, Renew does nothing.
    bounded.Renew();
    result += "Requesting " + item;
    result += kCRLF;
    pop.WriteLine("RETR " + item);
    std::string reply = pop.ReadReplyLine();
    result += reply;
    result += kCRLF;
    // A negative reply skips only this message.
    if (!IsOK(reply)) continue;

    std::string message;
    bool read = Quietly([&] {
      for (;;) {
        std::string line = pop.ReadRawLine();
        if (line == ".") break;
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        message += line;
        message += kCRLF;
        if (message.size() > kMaxMessageBytes) throw std::runtime_error("message too long");
      }
    });
    if (!read) {
      result += "ERROR: connection to server broken";
      result += kCRLF;
      break;
    }
    try {
      bool deleteMessage = false;
      bool handled = false;
      OnMessageReceived(message, deleteMessage, handled);
      result += handled ? "Message received and Handled." : "Message received but could not be handled.";
      if (deleteMessage) {
        if (!ClientOpen()) break;
        pop.WriteLine("dele " + item);
        // The dele reply is read but not inspected.
        pop.ReadReplyLine();
        result += "  Deleted from Server.";
        deleted = true;
      }
    } catch (const EvlGatewayTimeout&) {
      throw;
    } catch (const std::exception&) {
      // The next message is fetched all the same.
    }
  }
  return result;
}

std::string vlVeloraClient::DeleteMessages(const std::vector<std::string>& Alist,
                                           const std::string& AsUser) {
  if (Alist.empty()) return {};
  OperationDeadline bounded(*this);
  CheckValues("a message number", Alist);
  RequireLogin(vlsvcClient, AsUser);
  std::string result;
  for (const auto& item : Alist) {
    if (item.empty()) continue;
    // The deletions marked so far stay pending, because no QUIT is sent here.
    if (!ClientOpen()) return result;  // stopped short: no logout
    bool ok = Quietly([&] {
      fClientService->WriteLine("dele " + item);
      result += fClientService->ReadReplyLine();
      result += kCRLF;
    });
    // A failed step discards the whole transcript.
    if (!ok) return {};
  }
  // QUIT ends the session, which is when POP3 applies the marked deletions.
  Logout();
  return result;
}

std::string vlVeloraClient::SendMessage(const std::string& AFrom, const std::string& ATo,
                                        const std::vector<std::string>& Alist,
                                        const std::string& AsUser) {
  if (Alist.empty()) return {};
  OperationDeadline bounded(*this);
  CheckValue("a sender address", AFrom);
  CheckValue("a recipient address", ATo);
  RequireLogin(vlsvcMessenger, AsUser);
  Connection& smtp = *fMessengerService;
  std::string result;
  auto step = [&](const std::string& command, std::string_view expected, const char* failure) {
    if (!MessengerOpen()) throw std::runtime_error("Negotiation terminated unexpectedly");
    smtp.WriteLine(command);
    std::string reply = smtp.ReadSmtpReply();
    // The reply must begin with the exact four characters: "250 OK" passes, "251 OK" throws.
    if (reply.compare(0, expected.size(), expected) != 0) {
      throw std::runtime_error(failure + reply + std::string(kCRLF));
    }
    result += reply;
    result += kCRLF;
  };
  // AFrom and ATo are sent exactly as given; no angle brackets are added.
  step("MAIL FROM: " + AFrom, "250 ", "FROM exchanged failed ");
  step("RCPT TO: " + ATo, "250 ", "TO exchanged failed ");
  step("DATA", "354 ", "DATA exchanged failed ");
  if (!MessengerOpen()) throw std::runtime_error("Data  Exchanged terminated unexpectedly");
  // WriteRaw sends the text as is, since MailData already ends each line with CR LF and adds the
  // terminator.
  smtp.WriteRaw(MailData(Alist));
  std::string reply = smtp.ReadSmtpReply();
  if (reply.compare(0, 4, "250 ") != 0) {
    throw std::runtime_error("DATA exchanged failed " + reply + std::string(kCRLF));
  }
  result += reply;
  result += kCRLF;
  return result;
}

}  // namespace velora
