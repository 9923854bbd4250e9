// The Endpoint Location Service from the command line: els lookup, publish
// and unpublish, and recipient discover.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/cli/cli.h"
#include "client/els.h"
#include "client/sending.h"
#include "client/setup.h"
#include "common/common.h"
#include "common/constants.h"
#include "identity/aci.h"
#include "identity/certreport.h"
#include "identity/profile.h"
#include "pki/certinfo.h"
#include "pki/truststore.h"

namespace fs = std::filesystem;

namespace velora::cli {
namespace {

// A certificate as PEM text.
std::string CertificatePEM(const X509* cert) {
  // getPublicCertificate gives the certificate's body, and the loop cuts it into PEM lines of 64
  // characters. A 1,500-character body gives 23 full lines and a last line of 28.
  const std::string base64 = getPublicCertificate(cert);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

// What every ELS command needs: the start folder, the profile with its own
// certificates, the store of trust and the ELS URL.
struct TElsSetup {
  // The folder is absolute, normalised and ends in a path delimiter, so file names are appended
  // straight on, as in home + name + ".yri".
  std::string home;
  // OpenElsSetup points this profile's credentials at the trust member below. The set-up is
  // therefore used where it was filled.
  std::unique_ptr<tlegacyVeloraProfile> profile;
  TvlTrustStore trust;
  // The ELS URL, trimmed, taken from --url or the profile, and already checked by
  // ValidEndpointUrl.
  std::string url;
};

// kExitOk with setup filled, or the usage error reported.
int OpenElsSetup(const std::string& command, const Args& args, TElsSetup& setup) {
  // A parse error from Args is reported before anything reads the disk or changes the environment.
  if (!args.error().empty()) return UsageError(command, args.error());
  const std::string homeOption = args.get("home", "");
  const std::string home = homeOption.empty() ? StartDir() : homeOption;
  // With a working folder of /srv, "--home x/../data" becomes "/srv/data/".
  setup.home = IncludeTrailingPathDelimiter(fs::absolute(home).lexically_normal().string());
  // Only an existing folder is exported as VELORA_HOME on the next line.
  if (!DirectoryExists(setup.home)) return UsageError(command, "no start folder " + setup.home);
  ::setenv("VELORA_HOME", setup.home.c_str(), 1);
  const auto name = args.get("profile");
  // An empty value, as in "--profile=", is refused in the same way as a missing option.
  if (!name || name->empty()) return UsageError(command, "--profile NAME is required");
  // The name is checked with ValidProfileName before it is joined into a path, and NAME.yri must
  // exist in the start folder.
  if (!ValidProfileName(*name) || !FileExists(setup.home + *name + ".yri")) {
    return UsageError(command, "no profile " + *name + " in " + setup.home);
  }
  try {
    setup.profile = std::make_unique<tlegacyVeloraProfile>(setup.home, *name, false);
    // Each of the sign, encryption and TLS credentials that loaded is passed to
    // SetCertificateCredentials. A kind that did not load is skipped without error.
    setup.profile->ACI->LoadCertificates();
    for (tvlCertKind kind : {vlckSign, vlckEnc, vlckTLS}) {
      if (TvlCredential* c = setup.profile->ACI->Credentials.Credential(kind); c != nullptr && c->isLoaded) {
        SetCertificateCredentials(*c);
      }
    }
    // The trust store is opened and then hung on the credentials, so later certificate checks made
    // through them use it.
    setup.trust.Open(defaultTrustFile());
    setup.profile->ACI->Credentials.TrustCertPointer = &setup.trust;
    // service.categories.txt is optional. When it is present, it feeds the default categories of
    // CategoriesOf.
    if (FileExists(setup.home + "service.categories.txt")) LoadServiceCategories(setup.home + "service.categories.txt");
  } catch (const std::exception& e) {
    return UsageError(command, e.what());
  }
  // --url wins over the profile property. Both are trimmed, so a value of only blanks counts as no
  // URL.
  setup.url = Trim(args.get("url", setup.profile->ACI->Values(kElsServiceURLProperty)));
  if (setup.url.empty()) {
    return UsageError(command, "no ELS URL: give --url, or keep one in the profile with `velora profile set " +
                                   *name + " " + kElsServiceURLProperty + "=URL`");
  }
  if (!ValidEndpointUrl(setup.url)) return UsageError(command, "the ELS URL must be an https:// address");
  return kExitOk;
}

// Categories of --category, else every category of the installation's list
// and the catch-all.
std::vector<std::string> CategoriesOf(const std::vector<std::string>& argv) {
  // The values are read from the raw argv so that every repeat of --category is kept. Their order
  // is the order of preference used by the lookup.
  std::vector<std::string> categories = AllOptionValues(argv, "category");
  if (!categories.empty()) return categories;
  for (const std::string& line : CURRENT_SERVICE_CATEGORIES()) {
    // Field 1 of each comma-separated line, trimmed, is a category. Blank and repeated values are
    // dropped, and first-seen order is kept.
    const std::string c = Trim(field(line, ',', 1));
    if (!c.empty() && std::find(categories.begin(), categories.end(), c) == categories.end()) categories.push_back(c);
  }
  // The catch-all is added last, so it is only chosen when no named category has a usable
  // interaction.
  categories.push_back(kAnyServiceCategory);
  return categories;
}

// The exit code of a reply as hi-search gives it.
int ExitCodeOf(const TElsReply& reply) {
  // NoReply, and any status outside the listed cases, falls out of the switch to the usage or
  // connection exit code.
  switch (reply.status) {
    case TElsStatus::Ok: return kExitOk;
    case TElsStatus::UnknownTarget:
    case TElsStatus::Fault: return kExitFailure;
    case TElsStatus::NoReply: break;
  }
  return kExitUsage;
}

void PrintFailure(const TElsReply& reply) {
  // Callers only pass replies whose status is not Ok. Any status other than UnknownTarget or Fault
  // is printed as "No ELS reply".
  std::cout << (reply.status == TElsStatus::UnknownTarget ? "Unknown target: "
                : reply.status == TElsStatus::Fault         ? "ELS fault " + reply.code + ": "
                                                            : std::string("No ELS reply: "))
            << reply.text << "\n";
}

constexpr const char* kLookup = "els lookup";

int ElsLookup(const std::vector<std::string>& argv) {
  Args args(argv, {});
  TElsSetup setup;
  // A failed set-up has already printed its message, and its exit code is returned unchanged.
  if (int rc = OpenElsSetup(kLookup, args, setup); rc != kExitOk) return rc;
  if (args.positional().size() != 1) return UsageError(kLookup, "expected one HPIO");
  const std::string hpio = Trim(args.positional()[0]);
  if (!IsHpioText(hpio)) return UsageError(kLookup, hpio + " is not a valid HPI-O");
  const std::vector<std::string> categories = CategoriesOf(argv);
  TvlElsClient client(setup.url, &setup.profile->ACI->Credentials, &setup.trust);
  // A single request covers every category. The reply's interactions are judged and chosen from
  // below.
  const TElsReply reply = client.ListInteractions(ElsTarget(hpio), categories);
  if (reply.status != TElsStatus::Ok) {
    PrintFailure(reply);
    return ExitCodeOf(reply);
  }
  std::cout << reply.interactions.size() << " interaction(s) of " << ElsTarget(hpio) << "\n";
  // -1 means that no interaction has been chosen yet.
  int chosen = -1;
  // The flags start false, so interactions past the judging limit can never be chosen.
  std::vector<bool> usable(reply.interactions.size(), false);
  for (size_t n = 0; n < reply.interactions.size(); ++n) {
    const TElsInteraction& i = reply.interactions[n];
    // Only the first kMaxElsInteractionsJudged interactions are checked. Later ones are listed
    // with their number but stay unusable.
    if (n >= kMaxElsInteractionsJudged) {
      std::cout << n + 1 << ". not judged (only the first " << kMaxElsInteractionsJudged << " are)\n";
      continue;
    }
    const TElsUsability check = CheckElsInteraction(i, hpio, setup.trust, &setup.profile->ACI->Credentials);
    usable[n] = check.usable;
    // The fields come from the service, so they pass through EscapeLogText before printing.
    std::cout << n + 1 << ". category  " << EscapeLogText(i.serviceCategory) << "\n"
              << "   interface " << EscapeLogText(i.serviceInterface) << "\n"
              << "   endpoint  " << EscapeLogText(i.serviceEndpoint) << "\n"
              << "   provider  " << EscapeLogText(i.serviceProvider) << "\n"
              << "   certRefs  " << i.certRefs.size() << "\n";
    if (check.usable) {
      // check.encryption holds the encryption certificate that the check accepted. Its subject and
      // its not-after date are shown.
      std::cout << "   certificate " << getCertSubject(check.encryption.get()) << ", valid to "
                << CertificateValidityDates(check.encryption.get()).notAfter << "\n   usable\n";
    } else {
      std::cout << "   unusable: " << check.reason << "\n";
    }
  }
  // Categories are tried in order, and within each the first usable interaction in reply order is
  // taken. Once chosen is set, the inner condition stops every later search. With categories [A,
  // catch-all], where interaction 1 is a usable catch-all and interaction 2 is a usable A,
  // interaction 2 is chosen.
  for (const std::string& category : categories) {
    for (size_t n = 0; n < reply.interactions.size() && chosen < 0; ++n) {
      if (usable[n] && reply.interactions[n].serviceCategory == category) chosen = static_cast<int>(n);
    }
  }
  // When every interaction is unusable, or none came back, the command exits 1.
  if (chosen < 0) {
    std::cout << "No usable SMD deliver interaction.\n";
    return kExitFailure;
  }
  std::cout << "A document would go by interaction " << chosen + 1 << ".\n";
  return kExitOk;
}

// Our own interactions: the deliver endpoint for each category and the
// transport-response endpoint, with our encryption certificate.
int OwnInteractions(const std::string& command, const std::vector<std::string>& argv, TElsSetup& setup,
                    std::vector<TElsInteraction>& out) {
  TVeloraClientInformationFile& own = *setup.profile->ACI;
  // The organisation's own HPI-O becomes both the target and the provider of each interaction
  // built below.
  const std::string hpio = own.Values("ORG.HPIO");
  if (!IsHpioText(hpio)) return UsageError(command, "the profile has no valid ORG.HPIO");
  // One reference to the PEM encryption certificate, marked for key encipherment, is attached to
  // every interaction.
  X509* encryption = own.Credentials.EncryptionCertificate().Certificate();
  if (encryption == nullptr) return UsageError(command, "the profile has no encryption certificate");
  const TElsCertRef ref{kElsKeyEncipherUse, kElsPemCertType, CertificatePEM(encryption)};
  std::vector<std::string> categories = AllOptionValues(argv, "category");
  if (categories.empty()) {
    for (const std::string& line : own.Lines) {
      // Only the start of the line is matched. The value is everything after the first '=',
      // trimmed, so "ServiceCategory=urn:a" yields "urn:a".
      if (StartsText(line, "ServiceCategory") && line.find('=') != std::string::npos) {
        categories.push_back(Trim(line.substr(line.find('=') + 1)));
      }
    }
  }
  const std::string deliver = own.Values("URL");
  const std::string transport = setup.profile->SenderTransportURL();
  // A deliver endpoint cannot be published without at least one category to publish it under.
  if (!deliver.empty() && categories.empty()) {
    return UsageError(command, "name the service categories we receive with --category URI");
  }
  if (deliver.empty() && transport.empty()) {
    return UsageError(command, "the profile has neither a ReceiverEndpointURL nor a SenderTransportURL");
  }
  // Without a deliver URL, no deliver interactions are built, even when --category was given.
  for (const std::string& category : deliver.empty() ? std::vector<std::string>{} : categories) {
    out.push_back({ElsTarget(hpio), category, kElsDeliverInterface, deliver, ElsTarget(hpio), {ref}});
  }
  // The transport-response endpoint gives a single interaction under its own category. A deliver
  // URL with two categories plus a transport URL gives three interactions.
  if (!transport.empty()) {
    out.push_back({ElsTarget(hpio), kElsTransportResponseCategory, kElsTransportResponseInterface, transport,
                   ElsTarget(hpio), {ref}});
  }
  return kExitOk;
}

// add selects between publishing (AddInteraction) and unpublishing (RemoveInteraction) the same
// set of interactions.
int Publish(const std::vector<std::string>& argv, bool add) {
  const std::string command = add ? "els publish" : "els unpublish";
  Args args(argv, {});
  TElsSetup setup;
  if (int rc = OpenElsSetup(command, args, setup); rc != kExitOk) return rc;
  // Publishing takes only options. Any positional argument is refused.
  if (!args.positional().empty()) return UsageError(command, "unexpected argument " + args.positional()[0]);
  std::vector<TElsInteraction> interactions;
  if (int rc = OwnInteractions(command, argv, setup, interactions); rc != kExitOk) return rc;
  TvlElsClient client(setup.url, &setup.profile->ACI->Credentials, &setup.trust);
  // rc keeps the worst exit code, and a failure does not stop the remaining interactions. With
  // codes 0, 1 and 2, a single missing reply makes the whole run exit 2.
  int rc = kExitOk;
  for (const TElsInteraction& i : interactions) {
    const TElsReply reply = add ? client.AddInteraction(i) : client.RemoveInteraction(i);
    std::cout << (add ? "add " : "remove ") << i.serviceCategory << " " << i.serviceEndpoint << ": ";
    if (reply.status != TElsStatus::Ok) {
      PrintFailure(reply);
      rc = std::max(rc, ExitCodeOf(reply));
      continue;
    }
    // On success, the service's return code is printed after the category and the endpoint.
    std::cout << reply.returnCode << "\n";
  }
  return rc;
}

int RecipientDiscoverCommand(const std::vector<std::string>& argv) {
  const std::string command = "recipient discover";
  Args args(argv, {});
  TElsSetup setup;
  if (int rc = OpenElsSetup(command, args, setup); rc != kExitOk) return rc;
  if (args.positional().size() != 1) return UsageError(command, "expected one HPIO");
  const std::string hpio = Trim(args.positional()[0]);
  if (!IsHpioText(hpio)) return UsageError(command, hpio + " is not a valid HPI-O");
  // --url replaces the profile's ELS URL for this lookup only.
  setup.profile->ACI->SetValues(kElsServiceURLProperty, setup.url);
  const TElsResolved r = DiscoverRecipient(hpio, CategoriesOf(argv), *setup.profile, setup.trust);
  // The log of the discovery is printed before its outcome, whatever that outcome is.
  for (const std::string& line : r.log) std::cout << line << "\n";
  // Found exits 0 and Undeliverable exits 1. Every other state prints its reason and exits 2.
  switch (r.state) {
    case TElsResolution::Found:
      std::cout << "Recipient " << hpio << ": " << r.record << "\n";
      return kExitOk;
    case TElsResolution::Undeliverable:
      std::cout << "Not found: " << r.reason << "\n";
      return kExitFailure;
    default:
      std::cout << r.reason << "\n";
      return kExitUsage;
  }
}

// The static object registers "els" when the program starts. Its lambda reads the first argument
// as the sub-command.
CommandRegistration elsCommand(
    {"els", "the Endpoint Location Service: look an organisation up, publish our interactions",
     "usage: velora els lookup [--home DIR] --profile NAME [--url URL] [--category URI]... HPIO\n"
     "       velora els publish [--home DIR] --profile NAME [--url URL] [--category URI]...\n"
     "       velora els unpublish [--home DIR] --profile NAME [--url URL] [--category URI]...\n\n"
     "Talks to the Endpoint Location Service (ELS) at --url, else at the profile's\n"
     "ELSServiceURL, over TLS with the profile's TLS certificate.\n\n"
     "lookup asks which interactions the organisation HPIO (an HPI-O) offers for the\n"
     "service categories given (default: every category of service.categories.txt and\n"
     "the catch-all), and prints each with the check of its endpoint and encryption\n"
     "certificate (chain to the certificates of trust, validity, key encipherment,\n"
     "the HPI-O it names), and which interaction a document would go by.\n\n"
     "publish adds our interactions: the deliver endpoint (ReceiverEndpointURL) for\n"
     "each service category (--category, default the ServiceCategory lines of the\n"
     "profile's record) and the transport-response endpoint (SenderTransportURL), each\n"
     "with our encryption certificate; unpublish removes them.\n\n"
     "Exit 0 found or done, 1 not found, no usable interaction or an ELS fault, 2\n"
     "usage, set-up or connection error.\n",
     [](const std::vector<std::string>& argv) {
       // The sub-command word is removed before the rest is passed on.
       if (!argv.empty() && argv[0] == "lookup") return ElsLookup({argv.begin() + 1, argv.end()});
       if (!argv.empty() && argv[0] == "publish") return Publish({argv.begin() + 1, argv.end()}, true);
       if (!argv.empty() && argv[0] == "unpublish") return Publish({argv.begin() + 1, argv.end()}, false);
       // Reached when there is no argument or the sub-command is not one of the three.
       return UsageError("els", "expected: velora els lookup|publish|unpublish ...");
     }});

}  // namespace

// Outside the unnamed namespace, so code elsewhere in the program can run recipient discover
// through it.
int RecipientDiscover(const std::vector<std::string>& argv) { return RecipientDiscoverCommand(argv); }

}  // namespace velora::cli
