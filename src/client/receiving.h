// Receiving: the deliver requests that the receiving endpoint stored in a
// profile's inbox are opened, checked and filed, and a transport response is
// queued for the sender and posted on the retry schedule of the outbox.
//
//   DecryptMessage        opens the sealed payload of one received file with
//                         the own encryption certificate, checks the
//                         signature and that the signer is the organisation
//                         the request names as sender, writes the document
//                         into the delivery folder (and the copies folder)
//                         once, journals the invocation identifier, files the
//                         received file by month and queues a transport
//                         response (class Success, Error or Warning).
//                         The metadata are read from the envelope's Body
//                         alone and the MessageID from its Header; the
//                         invocation identifier and the MessageID count only
//                         when each is as a whole "urn:uuid:" and a UUID.
//   SendTransportResponse posts a queued transport response when it is due.
//
// Files are named by the canonical (upper-case) form of the invocation
// identifier (NormaliseSMDMessageID), so that a message sent again with its
// identifier in another letter case is the same message: journaled once,
// delivered once, answered from one queued response. The transport response
// itself repeats the identifiers as the sender wrote them.
//
// Folders (all below MailboxFolder(profile)):
//   inbox/unprocessed/                       received files "<uuid>.xml"
//   inbox/unprocessed/transportresponses/    queued responses "<uuid>.xml"
//   inbox/<yyyy-mm>/                         received files with a verdict
//   inbox/rejected/                          received files that cannot be
//                                            read as a deliver request, or
//                                            sealed for a certificate this
//                                            node does not hold
//   copies/                                  copies of delivered documents
//
// Queued transport response: CR LF lines: invocation identifier, endpoint
// URL, attempt count, next attempt (local date-time number), an empty line,
// then the SOAP request.
//
// Threads: everything here runs on the main thread (the thread of the event
// loop the client threads synchronise their callbacks to).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/mainthread.h"
#include "net/soapclient.h"

namespace velora {

class tlegacyVeloraProfile;
class TVeloraClientInformationFile;
class TSOAPMessageInterface;
class TvlTrustStore;

// Response codes of transport responses: the outcome name follows the prefix.
inline constexpr std::string_view kResponseCodePrefix = "http://ns.velora-smd.com.au/smd/message/";
inline constexpr std::string_view kResponseFaultCodePrefix = "http://ns.velora-smd.com.au/smd/message/fault/";

inline constexpr std::string_view NS_TRANSPORT_RESPONSE = "http://ns.electronichealth.net.au/smd/xsd/TransportResponse/2010";
inline constexpr std::string_view NS_TRANSPORT_RESPONSE_DELIVERY =
    "http://ns.electronichealth.net.au/smd/svc/TransportResponseDelivery/2010";
inline constexpr std::string_view NS_TRANSPORT_RESPONSE_CATEGORY =
    "http://ns.electronichealth.net.au/smd/sc/TransportResponseDelivery/2010";
inline constexpr std::string_view NS_SEALED_MESSAGE = "http://ns.electronichealth.net.au/smd/xsd/SealedMessage/2010";

// How the client threads of the receiving side are run.
struct TReceiveHooks {
  MainThread* mainThread = nullptr;  // where callbacks run; null: on the client thread
  TClientThreadEvent onLog;
  TMessageDoneEvent onDone;
  // When set, the caller takes each started client thread (it is then not
  // freed on termination: the caller keeps it until its thread has ended).
  std::function<void(std::unique_ptr<TvlSecureSoapClient>)> adopt;
  std::chrono::milliseconds socketTimeout{0};  // 0: the client's default
  bool postNow = false;  // post even when not yet due (as TSendHooks::postNow)
  // When set, asked with the record's URL before a due record is posted:
  // false leaves the record as it is (no attempt counted) for a later run,
  // so that one peer cannot take every exchange slot.
  std::function<bool(const std::string& url)> admit;
};

// MailboxFolder(profile) + "inbox/unprocessed/".
std::string InboxQueueFolder(const tlegacyVeloraProfile& profile);
// InboxQueueFolder + "transportresponses/".
std::string TransportResponseQueueFolder(const tlegacyVeloraProfile& profile);

// Removes the folders of decrypted content that killed processes left in the
// temporary folder ("velora-rx-<pid>-*" of this user whose process is gone).
// Does its work once per process; later calls return at once.
void RemoveOrphanedDecryptFolders();

// Opens, checks and files one received file (see above). Returns the log
// lines (CR LF). A received file that keeps its place in the inbox (the
// document could not be written) is tried again by a later call. Throws only
// for unexpected failures (out of memory and the like).
std::string DecryptMessage(const std::string& file, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                           const TSOAPMessageInterface& templates, const TReceiveHooks& hooks,
                           bool checkSignatureReferences = false);

// Posts the queued transport response when it is due: attempt count and next
// time are saved first, the record expires after attempt 25 (deleted). The
// client thread's RelatestTo is the queued file. Returns the log lines (CR
// LF); *posted tells whether an exchange was started.
std::string SendTransportResponse(const std::string& queued, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                                  const TReceiveHooks& hooks, bool* posted = nullptr);

// The sender's ACI record, loaded, found by the signer's identifier
// ("SIGNER.IDENTIFIER" of the payload result lines) in the folder of the
// profile's own record; null when there is none.
std::unique_ptr<TVeloraClientInformationFile> getSenderACI(const std::string& results,
                                                           const tlegacyVeloraProfile& profile);

// "." + the extension the service-category list gives the category (matched
// exactly, ignoring case); without a list ".txt" for the example category
// and ".hl7" for any other. Only letters and digits make an extension.
std::string DefaultFileExtforCategory(std::string_view category);

// The first extension of the file's detected type, without "."; empty when
// the type has none.
std::string FileExtnforFile(const std::string& file);

// The inbox folder (parent of the received file's folder) + "yyyy-mm" of the
// creation time when it starts with a valid year and month, else of the
// current month; created when missing. No trailing separator.
std::string getSaveToFolderName(const std::string& file, std::string_view creationTime);

}  // namespace velora
