// SOAP validation command: validate-soap (the verdict the node's endpoint
// gives a request, with the fault it would send back).
#include <iostream>
#include <memory>
#include <stdexcept>

#include "app/cli/cli.h"
#include "common/common.h"
#include "pki/truststore.h"
#include "soap/templates.h"
#include "soap/validation.h"

namespace velora::cli {
namespace {

// The command name, shared by the usage and failure messages and the registration.
constexpr const char* kName = "validate-soap";

int ValidateSoapCommand(const std::vector<std::string>& argv) {
  // signed and request are the switches read with has; url, interfaces and trust are read as
  // values with get.
  Args args(argv, {"signed", "request"});
  if (!args.error().empty()) return UsageError(kName, args.error());
  // Zero or more than one file name is a usage error (exit 2).
  if (args.positional().size() != 1) return UsageError(kName, "expected one FILE");
  const std::string& file = args.positional()[0];
  const bool signatureRequired = args.has("signed");
  const bool isRequest = args.has("request");

  try {
    // Read inside the try, so an unreadable file becomes a Failure with exit 1 and not an escaped
    // exception.
    const std::string request = ReadFileBytes(file);

    // ownInterfaces keeps a file-loaded configuration alive through the ValidateSoapRequest call;
    // without --interfaces, interfaces points at the one vlInterfaces returns and nothing is owned
    // here.
    std::unique_ptr<TSOAPMessageInterface> ownInterfaces;
    const TSOAPMessageInterface* interfaces = nullptr;
    if (auto path = args.get("interfaces")) {
      if (!FileExists(*path)) return Failure(kName, "cannot read " + *path);
      ownInterfaces = std::make_unique<TSOAPMessageInterface>(*path);
      interfaces = ownInterfaces.get();
    } else {
      interfaces = vlInterfaces();
    }
    // Stays null without --signed, so ValidateSoapRequest then gets no trust store.
    X509StorePtr trust;
    if (signatureRequired) {
      const std::string trustFile = args.get("trust", defaultTrustFile());
      // Only an explicit --trust file is checked here; a missing default file is left to
      // store.Open.
      if (args.has("trust") && !FileExists(trustFile)) return Failure(kName, "cannot read " + trustFile);
      TvlTrustStore store;
      store.Open(trustFile);
      trust = store.NewX509Store();
    }

    std::string message;
    const std::string result = ValidateSoapRequest(request, args.get("url", "/"), message, signatureRequired,
                                                   isRequest, interfaces, trust.get());
    // A result beginning with '<' is the fault document, and message holds the reason; any other
    // result is the accepted verdict's details.
    if (!result.empty() && result[0] == '<') {
      std::cout << "rejected: " << message << "\n" << result << "\n";
      return kExitFailure;
    }
    std::cout << "accepted\n";
    if (!message.empty()) std::cout << "message number: " << message << "\n";
    if (!result.empty()) std::cout << result;
    return kExitOk;
  } catch (const std::exception& e) {
    return Failure(kName, e.what());
  }
}

// This static object registers the command with its summary, help text and handler when the
// program starts.
CommandRegistration validateSoap(
    {kName, "the SOAP validator's verdict on a request or reply",
     "usage: velora validate-soap FILE [--signed] [--request] [--url URL]\n"
     "                            [--interfaces FILE] [--trust FILE]\n\n"
     "Validates the SOAP message in FILE as the node's endpoint does: envelope,\n"
     "SOAP version, WS-Addressing, mustUnderstand headers, and\n"
     "  --request     the action's configuration in the interfaces file\n"
     "  --signed      the To header, the envelope signature and its signer\n"
     "  --url URL     the node named in faults (default \"/\")\n"
     "  --interfaces  the interfaces file (default: smd.interfaces.conf of the start folder)\n"
     "  --trust       the trusted roots for the signer (default: certs/vlCertTrust.pem)\n\n"
     "Prints \"accepted\" with the message number and the signature details, or\n"
     "\"rejected:\" with the reason and the SOAP fault the node would reply with.\n"
     "Exit 0 accepted, 1 rejected or unreadable, 2 usage error.\n",
     ValidateSoapCommand});

}  // namespace
}  // namespace velora::cli
