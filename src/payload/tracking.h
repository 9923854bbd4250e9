// Tracking records: every state change of a message (queued, transmitted,
// undeliverable, a transport response received) is written as a new record
// in the profile's tracking folder, in the comma-separated layout that the
// older tracking tools read. A record made for a queued document also holds
// one line per pathology result of the document (results.h).
//
// Records are written once and never updated. They may be written from the
// main thread and from server connection threads at once: every record gets
// a name of its own, even for one message in the same millisecond.
#pragma once

#include <string>
#include <vector>

namespace velora {

// Delivery states, in the order of the older system's codes.
enum VlDeliveryStatus {
  vltrackUnknown,
  vltUndeliverable,
  vltemailed,
  vltdecryptFail,
  vltdownloadfail,
  vltserverUnreachable,
  vltSignatureFail,
  vltUnprocessed,
  vltConsumed,
  vltAcknowledged,
  vltMoved,
  vltForwarded,
  vltNegativeAck,
  vltQueued,
  vltTransmitted,
  vltReceived,
  vltAutoResent,
};

// The profile values tracking needs. From a profile: userID = its userID,
// trackingFolder = its Folders.tracking, profileFile = its FilePath.
struct TTrackingProfile {
  std::string userID;
  std::string trackingFolder;  // empty: "tracking" beside the profile file
  std::string profileFile;     // empty (default profile): the start folder is used
};

// The header line of a document record (20 columns).
extern const char* const kTrackingHeader;

// What a status puts into a record: the delivery-time column, the
// read-status column, and the server-receive time, for a given time text
// (empty: the current time "yyyy-mm-dd hh:nn:ss").
struct TTrackingColumns {
  std::string serverReceiveTime;
  std::string deliveryTime;
  std::string readStatus;
};
TTrackingColumns TrackingColumnsFor(VlDeliveryStatus AStatus, const std::string& ATimestamp);

// The profile's tracking folder with a trailing "/" (not created).
std::string TrackingFolder(const TTrackingProfile& Aprofile);

// Writes one record and returns its path: with a document file a document
// record "<id>-<ms>.yrd" (plus a copy of the document as "<id>.data"), else a
// status-only record "<id>-<ms>.csv", where <ms> is the millisecond of the
// day. An empty id is replaced by a new unique identifier. ServiceCategory is
// accepted and not recorded. Throws std::runtime_error when the folder cannot
// be created, the document cannot be read or the record cannot be written;
// only the copy of the document may fail silently. Records and the copy name
// patients: they are private files (PrivateFileMode, common.h) and a missing
// tracking folder is created with PrivateFolderMode.
std::string CreateTracking(VlDeliveryStatus AStatus, const TTrackingProfile& Aprofile,
                           const std::string& AInvocationID,
                           const std::string& AOriginalfilename = "",
                           const std::string& ARecipient = "",
                           const std::string& ATimestamp = "",
                           const std::string& ServiceCategory = "");

// A status-only record (CreateTracking without document and recipient).
std::string UpdateTracking(VlDeliveryStatus AStatus, const TTrackingProfile& Aprofile,
                           const std::string& AInvocationID, const std::string& Timestamp = "");

// The document record text (header and lines, each ended by CR LF) for a
// document file. Reads a PIT or HL7 file (other documents are not read);
// throws std::runtime_error when it cannot.
// For HL7 files a sending application's own mapping table
// "<start folder><application>.HL7HB262Convert.txt" is loaded when it exists,
// and otherwise the current table is saved under that name.
std::string TrackLog(const std::string& fname, const std::string& passid,
                     const std::string& ServerTimestamp, const std::string& DeliveryTimestamp,
                     const std::string& Recipient, const std::string& ReadStatus);

// Completes each result line of DataFile into the "|"-separated record line:
// sender, file name (without folder), server-receive time (the current time
// when empty), delivery time, the type's short name, the line, recipient,
// read status and message id.
void addFileInfo(const std::string& SenderName, const std::string& Fname,
                 const std::string& Passid, const std::string& ServerTimestamp,
                 const std::string& DeliveryTIMESTAMP, int FileTypeNo,
                 const std::string& Recipient, const std::string& ReadStatus,
                 std::vector<std::string>& DataFile);

}  // namespace velora
