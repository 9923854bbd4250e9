// The Endpoint Location Service (ELS): where a sender finds, for a target
// organisation (its HPI-O as a qualified identifier URI) and a service
// category, the endpoint to post to, the interface it speaks and the
// certificate to encrypt for.
//
//   TvlElsClient          the Lookup (listInteractions, validateInteraction)
//                         and Publish (addInteraction, removeInteraction)
//                         operations over the node's secure SOAP client:
//                         mutual TLS with the profile's TLS certificate,
//                         WS-Addressing headers, the whole-exchange deadline.
//   CheckElsInteraction   whether an interaction can carry our documents: an
//                         https:// endpoint on an address we may reach, and
//                         an encryption certificate (from its certRef) that
//                         is valid for the target.
//   ResolveRecipientByHPIO  the recipient step of the sending side for a
//                         document addressed by HPI-O: a hand-made ACI record
//                         first, else a discovered one (the ELS's answer kept
//                         as an ACI record), refreshed after ELSCacheHours or
//                         after a failed delivery.
//
// Discovered records: "<HPI-O>@els.aci" in the ACI folder of the profile's
// own record, with the lines ELS.Discovered=1, ELS.LookupTime (UTC,
// "YYYY-MM-DDTHH:MM:SSZ"), ELS.ServiceURL, ELS.Provider and, after a delivery
// to its endpoint failed, ELS.Refresh=1. Records without ELS.Discovered are
// the administrator's and are never written here.
//
// Threads: every call blocks the calling thread (the main thread of the
// sending cycle, or a command) for at most the exchange deadline per ELS
// exchange; nothing here keeps state between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pki/ossl.h"

namespace velora {

class tlegacyVeloraProfile;
class TvlTrustStore;
class uvlCredentials;

inline constexpr const char* kElsTargetHpioPrefix = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/";
inline constexpr const char* kElsDeliverInterface =
    "http://ns.electronichealth.net.au/smd/intf/SealedMessageDelivery/TLS/2010";
inline constexpr const char* kElsTransportResponseInterface =
    "http://ns.electronichealth.net.au/smd/intf/TransportResponseDelivery/TLS/2010";
inline constexpr const char* kElsTransportResponseCategory =
    "http://ns.electronichealth.net.au/smd/sc/TransportResponseDelivery/2010";
inline constexpr const char* kElsKeyEncipherUse = "http://ns.electronichealth.net.au/smd/qcr/use/payload/keyenc/2010";
inline constexpr const char* kElsPemCertType = "http://ns.electronichealth.net.au/qcr/type/pem/2010";
// The ACI property of a profile that names its ELS endpoint.
inline constexpr const char* kElsServiceURLProperty = "ELSServiceURL";
// The reason given for a target the ELS does not know.
inline constexpr const char* kElsUnknownTarget = "no such organisation at the ELS";

// The target URI of an HPI-O.
std::string ElsTarget(const std::string& hpio);
// Whether text is an HPI-O as the node judges one (16 digits, valid check
// digit, the HPI-O kind).
bool IsHpioText(const std::string& text);

struct TElsCertRef {
  std::string useQualifier;
  std::string type;
  std::string value;  // a PEM certificate or an https:// URL of one
};

struct TElsInteraction {
  std::string target;
  std::string serviceCategory;
  std::string serviceInterface;
  std::string serviceEndpoint;
  std::string serviceProvider;
  std::vector<TElsCertRef> certRefs;
};

enum class TElsStatus {
  Ok,             // a reply of the operation's shape
  UnknownTarget,  // lookupError / publishError unknownTargetId
  Fault,          // another fault (code and text say which)
  NoReply         // no reply, or one that is not a reply of the operation
};

struct TElsReply {
  TElsStatus status = TElsStatus::NoReply;
  std::string code;  // the fault's error code (or SOAP fault code); the transport outcome
  std::string text;  // what a person is told
  std::vector<TElsInteraction> interactions;  // listInteractions
  bool isValid = false;                       // validateInteraction
  std::string returnCode;                     // addInteraction, removeInteraction
  std::string request;                        // the request posted
};

// The Body content of each request (no envelope), escaped for XML.
std::string ElsListInteractionsBody(const std::string& target, const std::vector<std::string>& categories,
                                    const std::vector<std::string>& interfaces);
std::string ElsInteractionBody(const std::string& operation, const TElsInteraction& interaction);
// Reads the reply to operation from its HTTP body: a SOAP 1.2 envelope
// parsed with the node's limits, whose Body holds the operation's response
// of the schema's shape, or a fault (lookupError / publishError
// unknownTargetId → UnknownTarget with kElsUnknownTarget; standardError or
// another fault → Fault with its code and text). Anything else → NoReply
// naming what was wrong. Peer text in code and text is cut to 300 bytes and
// has control characters escaped.
TElsReply ReadElsReply(const std::string& operation, const std::string& body);

// Exchanges with one ELS endpoint. Credentials (the TLS certificate is
// presented) and trust store are borrowed and must outlive the calls.
class TvlElsClient {
 public:
  TvlElsClient(std::string url, uvlCredentials* credentials, TvlTrustStore* trust);
  // The deadline of each exchange (default ExchangeTimeoutSetting()).
  void setExchangeTimeout(std::chrono::milliseconds v) { timeout_ = v; }
  const std::string& URL() const { return url_; }

  TElsReply ListInteractions(const std::string& target, const std::vector<std::string>& categories,
                             const std::vector<std::string>& interfaces = {});
  TElsReply ValidateInteraction(const TElsInteraction& interaction);
  TElsReply AddInteraction(const TElsInteraction& interaction);
  TElsReply RemoveInteraction(const TElsInteraction& interaction);

 private:
  TElsReply Exchange(const std::string& operation, const std::string& body);

  std::string url_;
  uvlCredentials* credentials_;
  TvlTrustStore* trust_;
  std::chrono::milliseconds timeout_;
};

// ---------------------------------------------------------------------------
// Certificate references

// The useQualifier and type URIs accepted for an interaction's encryption
// certificate: "use=URI" and "type=URI" lines of the start folder's
// "els.certref.txt" ("#" starts a comment), else the built-in pair
// kElsKeyEncipherUse / kElsPemCertType.
struct TElsCertRefForms {
  std::vector<std::string> uses;
  std::vector<std::string> types;
};
TElsCertRefForms ElsCertRefForms();

// What was found of one interaction.
struct TElsUsability {
  bool usable = false;
  std::string reason;  // why not, for a person (peer text escaped)
  X509Ptr encryption;  // the encryption certificate, when usable
};

// The most interactions of one lookup that are judged (each may resolve a
// host and fetch a certificate); the rest are not used.
inline constexpr size_t kMaxElsInteractionsJudged = 16;

// Judges an interaction for the target HPI-O: the deliver interface; an
// https:// endpoint whose host resolves to addresses we may reach (no
// loopback, link-local or private ones unless AllowPrivateEndpoints); an
// encryption certificate from the first certRef of an accepted form (PEM
// text, or an https:// URL of one fetched under the same rules with the
// TLS credential) that chains to the trust store, is in date, allows key
// encipherment and names the target HPI-O.
TElsUsability CheckElsInteraction(const TElsInteraction& interaction, const std::string& hpio,
                                  TvlTrustStore& trust, uvlCredentials* credentials);

// ---------------------------------------------------------------------------
// Recipient resolution

enum class TElsResolution {
  NotByHPIO,   // nothing to do here: the usual record search applies
  Found,       // record holds the ACI record to send with
  Wait,        // leave the document for a later run (reason says why)
  Undeliverable  // the ELS says no (reason says why)
};

struct TElsResolved {
  TElsResolution state = TElsResolution::NotByHPIO;
  std::string record;  // the ACI record's path (Found)
  std::string reason;
  std::vector<std::string> log;  // lines for the send log
};

// The recipient of a document addressed by the HPI-O hpio (see the head of
// this file). categories are the document's candidate service categories, in
// order of preference. A hand-made record whose ORG.HPIO is hpio wins; else a
// discovered record that is fresh (younger than ELSCacheHours, default 24,
// and not marked for refresh); else, with the profile's ELSServiceURL, one
// lookup: its first usable deliver interaction (for the first category that
// has one) becomes the discovered record. Without an ELS URL a discovered
// record is used however old, and without one NotByHPIO is returned. When
// the ELS cannot be asked or answers with a fault, a discovered record is
// used, else the document waits (lookups again after the retry schedule's
// intervals). The ELS saying the target is unknown, or giving no usable
// interaction, makes the document undeliverable with that reason.
TElsResolved ResolveRecipientByHPIO(const std::string& hpio, const std::vector<std::string>& categories,
                                    tlegacyVeloraProfile& profile, TvlTrustStore& trust);

// Looks the HPI-O up now and writes (or rewrites) its discovered record;
// a hand-made record is left alone and reported. For `velora recipient
// discover`.
TElsResolved DiscoverRecipient(const std::string& hpio, const std::vector<std::string>& categories,
                               tlegacyVeloraProfile& profile, TvlTrustStore& trust);

// A delivery to url failed with a connection, certificate or endpoint error:
// every discovered record of the profile with that URL is marked for
// refresh, so that the next document to it looks it up again. Returns the
// records marked.
std::vector<std::string> NoteElsEndpointFailure(const tlegacyVeloraProfile& profile, const std::string& url);

// The discovered record's file for an HPI-O.
std::string DiscoveredRecordFile(const tlegacyVeloraProfile& profile, const std::string& hpio);

}  // namespace velora
