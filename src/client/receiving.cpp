// Receiving: received files opened, checked, delivered once, filed by month,
// and transport responses queued and posted.
#include "client/receiving.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "client/journal.h"
#include "client/mailbox.h"
#include "client/setaside.h"
#include "client/sending.h"
#include "common/common.h"
#include "common/constants.h"
#include "common/nodemetrics.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "payload/filetype.h"
#include "soap/envelopevalues.h"
#include "soap/payload.h"
#include "soap/responsereaders.h"
#include "soap/templates.h"
#include "xml/textxml.h"
#include "xml/xmldoc.h"

namespace velora {
namespace {

constexpr std::string_view kCRLF = "\r\n";

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A peer's endpoint URL: one line of printable ASCII starting "https://".
bool IsSafeHttpsUrl(std::string_view url) {
  if (url.size() <= 8 || url.size() > 2048 || !StartsText(url, "https://")) return false;
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  return true;
}

bool SafeExtension(std::string_view ext) {
  if (ext.empty() || ext.size() > 10) return false;
  for (char c : ext) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

constexpr std::string_view kDecryptFolderPrefix = "velora-rx-";

// A private folder under the temporary folder for decrypted content, removed
// with everything in it when the object goes. Its name carries the process id,
// so that what a killed process leaves is removed by the next one.
class TPrivateTempFolder {
 public:
  TPrivateTempFolder() {
    std::string pattern =
        DefaultTempFolder() + std::string(kDecryptFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error(std::string("cannot create a private temporary folder: ") + std::strerror(errno));
    }
    ::chmod(pattern.c_str(), 0700);
    path_ = pattern + "/";
  }
  ~TPrivateTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TPrivateTempFolder(const TPrivateTempFolder&) = delete;
  TPrivateTempFolder& operator=(const TPrivateTempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates path exclusively with mode 0600 and opens it for writing.
void CreatePrivateFile(const std::string& path, std::ofstream& out) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  ::close(fd);
  out.open(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot open " + path);
}

// Moves the file to folder + name without replacing anything: when the name
// is taken, name-1, name-2, ... Returns the new path. Throws on failure.
std::string RenameInto(const std::string& file, const std::string& folder, const std::string& name) {
  if (!ForceDirectories(folder)) throw std::runtime_error("cannot create " + folder);
  for (int n = 0; n < 1000; ++n) {
    const std::string target = folder + SuffixedFileName(name, n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // File systems without the flag: link and unlink never replace either.
      if (::link(file.c_str(), target.c_str()) == 0) {
        ::unlink(file.c_str());
        return target;
      }
      if (errno == EEXIST) continue;
    }
    throw std::runtime_error("cannot move " + file + " to " + target + ": " + std::strerror(errno));
  }
  throw std::runtime_error("no free name for " + name + " in " + folder);
}

enum class TDelivery { Written, AlreadyThere };

// Places the bytes at folder + name for the clinical software: written under a
// hidden name, flushed, then linked into place, so no reader ever sees half a
// document and an existing document is never replaced.
TDelivery DeliverDocument(const std::string& folder, const std::string& name, const std::string& bytes) {
  if (!ForcePrivateDirectories(folder)) throw std::runtime_error("cannot create the folder");
  const std::string target = folder + name;
  if (FileExists(target)) return TDelivery::AlreadyThere;
  const std::string hidden = folder + "." + name + "." + getUniqueIdentifier() + ".part";
  const int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PrivateFileMode());
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(hidden.c_str());
      throw std::runtime_error(std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(hidden.c_str());
    throw std::runtime_error("cannot flush the document to disk");
  }
  const int linked = ::link(hidden.c_str(), target.c_str());
  const int err = errno;
  ::unlink(hidden.c_str());
  if (linked == 0) {
    // The new name reaches the disk before the received message may go:
    // otherwise a power cut could lose both. On failure the message stays
    // in the inbox and the next run finds the document already there.
    if (const int synced = SyncFolder(folder); synced != 0) {
      throw std::runtime_error(std::string("cannot flush the delivery folder to disk: ") + std::strerror(synced));
    }
    return TDelivery::Written;
  }
  if (err == EEXIST) return TDelivery::AlreadyThere;
  throw std::runtime_error(std::strerror(err));
}

// What DecryptMessage reads from a received request before opening its payload.
struct TReceivedRequest {
  // The name=value lines (TextParseValues, all options) of the one sealed
  // message metadata element in the envelope's Body; empty when there is
  // none or more than one.
  std::vector<std::string> metadata;
  // The UUIDs (as written) of the metadata invocationId and of the Header's
  // MessageID; empty unless the whole value is "urn:uuid:" and a UUID.
  std::string invocationId;
  std::string messageId;
};

// One parse of the received file. Only the Body is covered by the sender's
// signature, so what this node acts on is read from there; a metadata element
// planted in a header block is not seen.
TReceivedRequest ReadReceivedRequest(std::string_view text) {
  TReceivedRequest request;
  const XmlDocPtr doc = TryParseXml(text);
  if (!doc) return request;
  if (const std::optional<std::string> id = EnvelopeMessageID(doc.get())) request.messageId = UrnUuidValue(*id);
  const std::vector<const xmlNode*> metadata =
      DescendantElements(SoapEnvelopePart(doc.get(), "Body"), "metadata", NS_SEALED_MESSAGE);
  if (metadata.size() != 1) return request;
  request.metadata = SplitLines(TextParseValues(ValueScanXml(metadata.front()), kTvoAll));
  const std::vector<const xmlNode*> ids = ChildElements(metadata.front(), "invocationId", NS_SEALED_MESSAGE);
  if (ids.size() == 1) {
    if (const std::optional<std::string> id = ElementTextValue(ids.front())) request.invocationId = UrnUuidValue(*id);
  }
  return request;
}

// The lines of a queued record and the request after its empty line.
struct TQueuedRecord {
  std::vector<std::string> lines;  // the first four lines
  std::string request;
};

TQueuedRecord ReadQueuedRecord(const std::string& path) {
  const std::string text = ReadFileBytes(path);
  TQueuedRecord record;
  size_t pos = 0;
  while (record.lines.size() < 4 && pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    record.lines.push_back(line);
    pos = end + 1;
  }
  // The request follows the empty line after the four lines.
  const size_t blank = text.find("\r\n\r\n");
  if (blank != std::string::npos) record.request = text.substr(blank + 4);
  return record;
}

}  // namespace

std::string InboxQueueFolder(const tlegacyVeloraProfile& profile) {
  return MailboxFolder(profile) + "inbox/unprocessed/";
}

std::string TransportResponseQueueFolder(const tlegacyVeloraProfile& profile) {
  return InboxQueueFolder(profile) + "transportresponses/";
}

void RemoveOrphanedDecryptFolders() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(DefaultTempFolder(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kDecryptFolderPrefix, 0) != 0) continue;
      const std::string rest = name.substr(kDecryptFolderPrefix.size());
      const size_t dash = rest.find('-');
      if (dash == std::string::npos || dash == 0 || dash > 9) continue;
      const int pid = DigitsValue(rest.substr(0, dash));
      struct stat st {};
      if (pid <= 0 || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        continue;
      }
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its process still runs
      std::error_code removed;
      std::filesystem::remove_all(entry.path(), removed);
    }
  });
}

std::string DefaultFileExtforCategory(std::string_view category) {
  if (!CURRENT_SERVICE_CATEGORIES().empty()) {
    const std::string line = ServiceCategoryLine(Trim(category));
    if (!line.empty()) {
      const std::string ext = Trim(field(line, ',', 4));
      if (SafeExtension(ext)) return "." + LowerCase(ext);
    }
    return ".hl7";
  }
  if (SameText(Trim(category), "http://ns.example.com/smd/sc/SealedMessageDelivery/Example")) return ".txt";
  return ".hl7";
}

std::string FileExtnforFile(const std::string& file) {
  const std::string list = FTypeext(FileType(file));
  std::string first = leftofchars(list, ";");
  if (first.empty() && list.find(';') == std::string::npos) first = list;
  if (!first.empty() && first[0] == '.') first.erase(0, 1);
  return SafeExtension(first) ? first : std::string();
}

std::string getSaveToFolderName(const std::string& file, std::string_view creationTime) {
  std::string folder = FolderOf(file);
  if (!folder.empty()) folder.pop_back();
  folder = FolderOf(folder);  // the inbox folder
  std::string month;
  const std::string t = Trim(creationTime);
  if (t.size() >= 7 && t[4] == '-') {
    const int year = DigitsValue(t.substr(0, 4));
    const int mon = DigitsValue(t.substr(5, 2));
    if (year >= 1900 && mon >= 1 && mon <= 12) month = t.substr(0, 7);
  }
  if (month.empty()) month = FormatDateTime("yyyy-mm", Now());
  const std::string result = folder + month;
  ForceDirectories(result);
  return result;
}

std::unique_ptr<TVeloraClientInformationFile> getSenderACI(const std::string& results,
                                                           const tlegacyVeloraProfile& profile) {
  const std::string mailbox = Trim(ValueFor(SplitLines(results), "SIGNER.IDENTIFIER"));
  if (mailbox.empty() || !profile.ACI || mailbox.find_first_of("/\\") != std::string::npos ||
      mailbox.find("..") != std::string::npos) {
    return nullptr;
  }
  for (char c : mailbox) {
    if (static_cast<unsigned char>(c) < 0x20) return nullptr;
  }
  const std::string aciFolder = FolderOf(profile.ACI->Filename);
  std::string found;
  const std::string stem = leftofchars(mailbox, "@").empty() ? mailbox : leftofchars(mailbox, "@");
  for (const std::string& candidate : {mailbox + ".aci", stem + "@" + profile.DomainName() + ".aci", stem + ".aci"}) {
    if (FileExists(aciFolder + candidate)) {
      found = aciFolder + candidate;
      break;
    }
  }
  if (found.empty()) {
    for (const std::string& path : ListQueueFiles(aciFolder, "*")) {
      if (BaseName(path).compare(0, stem.size(), stem) == 0) {
        found = path;
        break;
      }
    }
  }
  if (found.empty()) return nullptr;
  auto aci = std::make_unique<TVeloraClientInformationFile>(nullptr, found);
  aci->VeloraFolder = profile.ACI->VeloraFolder;
  aci->ReadOnly = true;
  aci->Load();
  return aci;
}

std::string SendTransportResponse(const std::string& queued, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                                  const TReceiveHooks& hooks, bool* posted) {
  if (posted != nullptr) *posted = false;
  std::string log;
  auto logLine = [&log](const std::string& line) { log += line + std::string(kCRLF); };
  TQueuedRecord record;
  try {
    record = ReadQueuedRecord(queued);
  } catch (const std::exception&) {
    logLine("Unable to Open transport response file " + queued);
    return log;
  }
  if (record.lines.size() < 4 || record.request.empty()) {
    ::unlink(queued.c_str());
    logLine("Discarded the damaged transport response record " + queued);
    return log;
  }
  const int attempts = DigitsValue(Trim(record.lines[2]));
  const int interval = RetryIntervalMinutes(attempts);
  if (interval < 0) {
    logLine("Retry Period for a Delivery Response expired");
    ::unlink(queued.c_str());
    return log;
  }
  const std::string url = Trim(record.lines[1]);
  if (!IsSafeHttpsUrl(url)) {
    ::unlink(queued.c_str());
    logLine("Discarded the transport response record " + queued + ": its endpoint is not an https URL");
    return log;
  }
  const TDateTime now = Now();
  TDateTime next = RecordTextToDateTime(Trim(record.lines[3]));
  if (next == kNoDate) next = now;
  if (attempts > 0 && now < next && !hooks.postNow) return log;  // not due yet
  if (hooks.admit && !hooks.admit(url)) return log;  // its peer has no slot free

  std::string updated = record.lines[0] + std::string(kCRLF) + url + std::string(kCRLF) +
                        std::to_string(attempts + 1) + std::string(kCRLF) +
                        DateTimeToRecordText(now + interval / 1440.0) + std::string(kCRLF) + std::string(kCRLF) +
                        record.request;
  try {
    WriteQueueFile(queued, updated, 0600);
  } catch (const std::exception& e) {
    logLine("Transport response " + queued + " could not be updated; not sent: " + e.what());
    return log;
  }

  auto client = std::make_unique<TvlSecureSoapClient>();
  ForceDirectories(ClientLogFolder());
  client->setLogFileName(ClientLogFolder() + getUniqueIdentifier() + ".xml");
  client->setRelatestTo(queued);
  client->setCertificateKind(vlckSign);
  client->setCredentials(&profile.ACI->Credentials);
  client->setOnMessageDone(hooks.onDone);
  client->setOnLogEvent(hooks.onLog);
  client->setURL(url);
  client->setPeerSuppliedURL(true);  // from the received message's route record
  // Revocation is checked unless the certificates in use are test certificates.
  client->setenableCRL(!profile.ACI->Credentials.SigningCertificate().IsTestCertificate);
  client->setTrustCertificateStore(trust);
  client->setMainThread(hooks.mainThread);
  if (hooks.socketTimeout.count() > 0) client->setSocketTimeout(hooks.socketTimeout);
  client->setFreeOnTerminate(!hooks.adopt);
  try {
    client->PostMessage(record.request);
  } catch (const std::exception& e) {
    logLine("Transport response " + record.lines[0] + " could not be posted: " + e.what());
    return log;
  }
  if (posted != nullptr) *posted = true;
  if (attempts > 0) CountNodeEvent(kMetricRetries, profile.ProfileName(), "record", "transport_response");
  if (hooks.adopt) {
    hooks.adopt(std::move(client));
  } else {
    client.release();  // frees itself when its thread ends
  }
  return log;
}

std::string DecryptMessage(const std::string& file, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                           const TSOAPMessageInterface& templates, const TReceiveHooks& hooks,
                           bool /*checkSignatureReferences*/) {
  std::string log;
  auto logLine = [&log](const std::string& line) { log += line + std::string(kCRLF); };
  ForceDirectories(ClientLogFolder());
  std::string text;
  try {
    text = ReadFileBytes(file);
  } catch (const std::exception&) {
    return log;
  }

  const TReceivedRequest request = ReadReceivedRequest(text);
  const std::vector<std::string>& meta = request.metadata;
  const std::string& messageId = request.messageId;
  std::string creationTime = Trim(ValueFor(meta, "metadata[0].creationTime"));
  if (creationTime.empty()) creationTime = UTCTimestamp(Now());
  // As the sender wrote it (for the transport response), and as this node
  // names the message (files, journal, log).
  const std::string& invocationId = request.invocationId;
  const std::string messageKey = NormaliseSMDMessageID(invocationId);
  const std::string category = Trim(ValueFor(meta, "metadata[0].serviceCategory"));
  const std::string senderOrganisation = Trim(ValueFor(meta, "metadata[0].senderOrganisation"));
  const std::string receiverOrganisation = Trim(ValueFor(meta, "metadata[0].receiverOrganisation"));

  // Only a UUID may name the document, the queued response and the journal
  // record; a file without one is set aside so it does not hold up the inbox.
  if (invocationId.empty()) {
    CountNodeEvent(kMetricRefused, profile.ProfileName(), "reason", kRefusedUnreadable);
    try {
      const std::string moved = MoveFileUnique(file, FolderOf(FolderOf(file).substr(0, FolderOf(file).size() - 1)) +
                                                         "rejected/");
      NoteSetAside(moved, "it carries no usable invocation identifier");
      logLine("DECRYPTMESSAGE: " + file + " carries no usable invocation identifier; set aside as " + moved);
    } catch (const std::exception& e) {
      logLine("DECRYPTMESSAGE: " + file + " carries no usable invocation identifier and could not be set aside: " +
              e.what());
    }
    return log;
  }
  const std::string categoryExt = DefaultFileExtforCategory(category);

  // Decrypted content lives only in a private folder, removed on every path.
  std::unique_ptr<TPrivateTempFolder> temp;
  const std::string tempName = messageKey + categoryExt;
  std::string tempFile;
  std::ofstream out;
  try {
    temp = std::make_unique<TPrivateTempFolder>();
    tempFile = temp->path() + tempName;
    CreatePrivateFile(tempFile, out);
  } catch (const std::exception& e) {
    logLine("DECRYPTMESSAGE: Destination File could not be created for " + file + ": " + e.what());
    return log;
  }

  profile.ACI->Credentials.TrustCertPointer = trust;
  TvlPayloadVerdict verdict;
  try {
    verdict = OpenSealedPayload(text, profile.ACI->Credentials, out);
  } catch (const std::exception& e) {
    logLine("DECRYPTMESSAGE: Destination File could not be written for " + file + ": " + e.what());
    return log;
  }
  out.close();
  if (!out) {
    logLine("DECRYPTMESSAGE: Destination File could not be written for " + file);
    return log;
  }

  // The verdict's values, never its lines: no text from the payload can pose as one.
  const std::string digest = verdict.digestValue;
  std::string signError = Trim(verdict.signError);
  const std::string decryptError = Trim(verdict.decryptError);
  std::string error = Trim(verdict.error);
  if (digest.empty() && signError.empty()) signError = "The payload was not signed.";

  // The signer must be the organisation the request names as its sender.
  const std::string signer = verdict.hasSigner ? Trim(verdict.signer.identifier) : std::string();
  if (signError.empty()) {
    const std::string claimed = IdentityFromURI(senderOrganisation).identifier;
    if (signer.empty() || claimed.empty() || signer != claimed) {
      signError = "The Signer " + signer + " is not recognised.   The Signature could not be reconciled to the "
                  "sending organisation.";
      error = "True";
    }
  }
  const bool failed =
      (!error.empty() && !SameText(error, "False")) || !signError.empty() || !decryptError.empty();
  // A message sealed for a certificate this node does not hold is no document
  // of ours: it is answered with an Error response, set aside in
  // inbox/rejected/ and reported in one line once that is done.
  const bool wrongCertificate = StartsText(decryptError, "Payload Encrypted with an unexpected Certificate");
  std::string responseNote = "no transport response route";

  std::string finalExt = FileExtnforFile(tempFile);
  const std::string finalName = messageKey + (finalExt.empty() ? categoryExt : "." + finalExt);
  std::string responseClass;
  std::string responseCode;
  std::string outcome;
  const std::string journal = JournalFolder(profile);
  if (failed) {
    responseClass = Trim(verdict.responseClass);
    if (responseClass.empty()) responseClass = "Error";
    outcome = Trim(signError + " " + decryptError);
    responseCode = std::string(kResponseFaultCodePrefix) + (decryptError.empty() ? "SignatureFail" : "DecryptFail");
    ::unlink(tempFile.c_str());
    addSMDMessageID(journal, messageKey, false);
    CountNodeEvent(kMetricRefused, profile.ProfileName(), "reason",
                   decryptError.empty() ? kRefusedSignature : kRefusedDecryption);
  } else {
    responseClass = "Success";
    responseCode = std::string(kResponseCodePrefix) + "ok";
    outcome = "Message received and decrypted successfully from " + senderOrganisation;
    const std::string health = IncludeTrailingPathDelimiter(profile.HealthMessageFolder());
    try {
      if (health.empty()) throw std::runtime_error("no delivery folder");
      const std::string bytes = ReadFileBytes(tempFile);
      if (CheckSMDMessageID(journal, messageKey) == kJournalFound) {
        logLine("Message " + messageKey + " was delivered before; it is not delivered again");
      } else {
        if (DeliverDocument(health, finalName, bytes) == TDelivery::AlreadyThere) {
          logLine("Message " + messageKey + " is already in " + health + "; it is not delivered again");
        }
        const int journaled = addSMDMessageID(journal, messageKey, false);
        if (journaled == kJournalLocked || journaled == kJournalNoFolder) {
          throw std::runtime_error("the message-ID journal could not be updated");
        }
        try {
          WriteQueueFile(MailboxFolder(profile) + "copies/" + finalName, bytes, 0600);
        } catch (const std::exception&) {
          // The copy is a convenience; the delivered document is what counts.
        }
      }
    } catch (const std::exception& e) {
      logLine("Unable to write received message to destinationFolder " + health + " (" + e.what() + ")");
      return log;
    }
    ::unlink(tempFile.c_str());
  }
  if (!wrongCertificate) logLine(outcome);

  // The transport response goes to the sender's transport-response endpoint.
  std::string endpoint;
  for (const TELSInteraction& interaction : IterateELSInteracations(meta)) {
    if (SameNameSpace(Trim(interaction.serviceCategory), NS_TRANSPORT_RESPONSE_CATEGORY) &&
        IsSafeHttpsUrl(Trim(interaction.serviceEndpoint))) {
      endpoint = Trim(interaction.serviceEndpoint);
      break;
    }
  }
  if (endpoint.empty()) {
    if (!wrongCertificate) logLine("DECRTYPMESSAGE: No Transport Response deliver URL, cant send ");
  } else {
    if (wrongCertificate) {
      responseNote = "an Error transport response goes to " + endpoint;
    } else {
      logLine("Decrypted message " + messageKey);
    }
    const std::string T = templates.TagTextfor(NS_TRANSPORT_RESPONSE, "trsp", "");
    std::vector<std::string> tags = {
        T + "InvocationID=" + invocationId,
        T + "digestValue=" + digest,
        T + "transportResponseTime=" + UTCTimestamp(Now()),
        T + "serviceCategory=" + category,
        T + "receiverOrganisation=" + receiverOrganisation,
        T + "senderOrganisation=" + senderOrganisation,
        T + "responseId=" + getUniqueIdentifier(),
        T + "sourceOrganisation=" + receiverOrganisation,
        T + "final=1",
        T + "responseClass=" + responseClass,
        T + "responseCode=" + responseCode,
        T + "message=" + outcome,
        templates.TagTextfor(NS_WSA, "wsa", "To") + "=" + endpoint,
    };
    // Without a usable MessageID the response relates to nothing (the
    // element is left out) rather than to a part of what the sender wrote.
    if (!messageId.empty()) {
      tags.push_back(templates.TagTextfor(NS_WSA, "wsa", "RelatesTo") + "=urn:uuid:" + messageId);
    }
    std::string request;
    try {
      request = templates.ConstructMessage("0110", tags, {}, nullptr, smctFinal);
    } catch (const std::exception& e) {
      logLine(std::string("DECRTYPMESSAGE: ") + e.what());
    }
    if (request.empty()) {
      logLine("DECRTYPMESSAGE: ConstructMessage did not produce a Transport Response SOAP message");
    } else {
      const std::string queued = FolderOf(file) + "transportresponses/" + messageKey + ".xml";
      const std::string record = messageKey + std::string(kCRLF) + endpoint + std::string(kCRLF) + "0" +
                                 std::string(kCRLF) + DateTimeToRecordText(Now()) + std::string(kCRLF) +
                                 std::string(kCRLF) + request;
      try {
        if (CreateQueueFile(queued, record, 0600) == TQueueCreate::Exists) {
          logLine("A transport response for " + messageKey + " is already queued");
        } else {
          log += SendTransportResponse(queued, profile, trust, hooks);
          if (!wrongCertificate) logLine("Sending Delivery Response to " + endpoint);
        }
      } catch (const std::exception& e) {
        logLine("DECRTYPMESSAGE: the transport response could not be queued: " + std::string(e.what()));
      }
    }
  }

  if (wrongCertificate) {
    const std::string inbox = FolderOf(FolderOf(file).substr(0, FolderOf(file).size() - 1));
    std::string setAside;
    try {
      const std::string moved = MoveFileUnique(file, inbox + "rejected/");
      NoteSetAside(moved, "message " + invocationId + " from " + senderOrganisation +
                              " is sealed for a certificate this node does not hold (" + decryptError + ")");
      setAside = "the envelope is set aside as " + moved;
    } catch (const std::exception& e) {
      setAside = "the envelope could not be set aside: " + std::string(e.what());
    }
    logLine("Refused message " + invocationId + " from " + senderOrganisation +
            ": it is sealed for a certificate this node does not hold (" + decryptError + "); " + responseNote +
            "; " + setAside);
    return log;
  }

  // The verdict is reached: the received file moves to its month folder.
  try {
    RenameInto(file, IncludeTrailingPathDelimiter(getSaveToFolderName(file, creationTime)), finalName);
  } catch (const std::exception& e) {
    logLine("DECRYPTMESSAGE: " + std::string(e.what()));
  }
  return log;
}

}  // namespace velora
