// seal / unseal: a payload file sealed for a recipient's encryption
// certificate, and a sealed message opened with the own encryption certificate.
// construct: a message built from the installed templates.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/cli/cli.h"
#include "client/sending.h"
#include "common/common.h"
#include "pki/certinfo.h"
#include "soap/payload.h"
#include "soap/templates.h"
#include "xml/datatypes.h"

namespace velora::cli {
namespace {

// Reads a certificate (with its key, when the file holds one) from PKCS#12,
// PEM or DER; false with a message on stderr.
bool LoadCertificate(const std::string& command, const std::string& file, const std::string& password,
                     TvlCertificate& certificate) {
  // Any exception from reading the file becomes a message on stderr and a false return, so callers
  // only have to return kExitFailure.
  std::string bytes;
  try {
    bytes = ReadFileBytes(file);
  } catch (const std::exception& e) {
    Failure(command, e.what());
    return false;
  }
  std::string error;
  // ReadCertificateBytes reports its reason through error, and that reason is folded into one
  // message that names the file.
  if (!ReadCertificateBytes(bytes, password, certificate, &error)) {
    Failure(command, "cannot read a certificate from " + file + ": " + error);
    return false;
  }
  return true;
}

// Seal checks the options, then loads the signer (which must carry a private key) and the
// recipient. It refuses an oversized payload, then builds the sealed message in memory. The
// message goes to --out through WriteFileAtomic, or to stdout. It returns kExitOk, kExitFailure or
// a usage error.
int Seal(const std::vector<std::string>& argv) {
  const std::string command = "seal";
  Args args(argv, {});
  if (!args.error().empty()) return UsageError(command, args.error());
  // All three options are required, and the first one missing stops the command with a usage
  // error.
  for (const char* required : {"payload", "sign-p12", "recipient-cert"}) {
    if (!args.has(required)) return UsageError(command, std::string("missing --") + required);
  }
  std::string password;
  try {
    // When no password is given, the empty string is used. An exception from ReadPassword is a
    // failure, not a usage error.
    password = ReadPassword(args).value_or("");
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  TvlCertificate signer, recipient;
  // One password serves both the --sign-p12 file and the --recipient-cert file.
  if (!LoadCertificate(command, *args.get("sign-p12"), password, signer)) return kExitFailure;
  if (!signer.hasPrivateKey()) return Failure(command, *args.get("sign-p12") + " holds no private key");
  // The recipient only supplies the certificate to encrypt for, so there is no key check here.
  if (!LoadCertificate(command, *args.get("recipient-cert"), password, recipient)) {
    return kExitFailure;
  }
  // The payload is opened before its size is checked, so a missing file fails here with "cannot
  // read".
  std::ifstream payload(*args.get("payload"), std::ios::binary);
  if (!payload) return Failure(command, "cannot read " + *args.get("payload"));
  // No larger than the sending steps send: a receiver like this node opens it.
  std::error_code sizeError;
  // The error_code overload does not throw. If the size cannot be read, the limit check is skipped
  // and sealing goes ahead on the open stream. A file one byte over MaxDocumentBytes() is refused
  // before any signing starts.
  const std::uintmax_t size = std::filesystem::file_size(*args.get("payload"), sizeError);
  if (!sizeError && size > MaxDocumentBytes()) return Failure(command, DocumentSizeRefusal(*args.get("payload"), size));
  try {
    // The signer's certificate and key sign the payload, and the recipient's certificate encrypts
    // it. The whole sealed text is held in memory.
    const std::string sealed =
        getEncryptedPayloadMessage(payload, signer.cert.get(), signer.key.get(), recipient.cert.get());
    if (args.has("out")) {
      // When --out is given, the confirmation goes to stderr and stdout stays empty. Without
      // --out, the sealed text goes to stdout with no newline added.
      WriteFileAtomic(*args.get("out"), sealed);
      std::cerr << "Sealed " << *args.get("payload") << " for " << getCertSubject(recipient.cert.get())
                << " into " << *args.get("out") << "\n";
    } else {
      std::cout << sealed;
    }
  } catch (const std::exception& e) {
    // Exceptions from sealing or from writing --out both end as a failure exit.
    return Failure(command, e.what());
  }
  return kExitOk;
}

// A bare ep:encryptedPayload (what `seal` writes) is put into a SOAP envelope,
// the form the opener reads; a whole message is taken as it is.
std::string AsMessage(const std::string& text) {
  // This skips "<?" declarations and "<!" comments or doctypes to reach the first element. For
  // "<?xml version='1.0'?><ep:encryptedPayload ...>", at stops on the second '<'.
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos &&
         (text.compare(at, 2, "<?") == 0 || text.compare(at, 2, "<!") == 0)) {
    ++at;
  }
  // If no element is found, the text is returned unchanged and the opener decides what to do with
  // it.
  if (at == std::string::npos) return text;
  // The name runs from after '<' to the first whitespace, '/' or '>'. For example,
  // "<ep:encryptedPayload xmlns:ep=...>" gives "ep:encryptedPayload".
  const std::string name = text.substr(at + 1, text.find_first_of(" \t\r\n/>", at) - at - 1);
  // The name is compared after removePrefix. Any other root, such as env:Envelope, passes through
  // as it is.
  if (removePrefix(name) != "encryptedPayload") return text;
  // Only the text from the element onward goes into the Body, so a leading XML declaration is left
  // out of the envelope.
  return "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>" + text.substr(at) +
         "</env:Body></env:Envelope>";
}

// Unseal loads the own encryption certificate and key and builds the trust store. It decrypts into
// a private temporary file beside --out, prints the result lines, and renames the file to --out
// only when the payload is accepted.
int Unseal(const std::vector<std::string>& argv) {
  const std::string command = "unseal";
  Args args(argv, {});
  if (!args.error().empty()) return UsageError(command, args.error());
  // --out is required because the decrypted content is always written to a file, never to stdout.
  for (const char* required : {"in", "enc-p12", "out"}) {
    if (!args.has(required)) return UsageError(command, std::string("missing --") + required);
  }
  std::string password;
  try {
    password = ReadPassword(args).value_or("");
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  TvlCertificate own;
  // The private key is needed to decrypt, so a certificate without one is refused before any file
  // is created.
  if (!LoadCertificate(command, *args.get("enc-p12"), password, own)) return kExitFailure;
  if (!own.hasPrivateKey()) return Failure(command, *args.get("enc-p12") + " holds no private key");

  // Signers must chain to a certificate of trust: --trust, else the start
  // folder's trusted-root store.
  const std::string trustFile = args.get("trust", defaultTrustFile());
  // A fresh store receives every certificate in the PEM file. A missing default file leaves the
  // store empty; only a missing --trust file given explicitly is a failure.
  X509StorePtr trust(X509_STORE_new());
  if (FileExists(trustFile)) {
    for (auto& cert : CertificatesFromPEM(ReadFileBytes(trustFile))) X509_STORE_add_cert(trust.get(), cert.get());
  } else if (args.has("trust")) {
    return Failure(command, "cannot read " + trustFile);
  }

  std::string message;
  try {
    // AsMessage wraps the bare output of seal, so both the seal output and a deliver request reach
    // the opener as an envelope.
    message = AsMessage(ReadFileBytes(*args.get("in")));
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  // The payload goes straight into a private file beside the output, which
  // takes the output's name only once the payload is accepted. It is clinical
  // content: private (PrivateModeReplacing keeps only a narrower mode of a
  // file it replaces), in a private folder when one has to be made.
  const std::string out = *args.get("out");
  const std::filesystem::path outPath(out);
  // Missing parent folders are created. A bare file name stays in the working folder, with nothing
  // to create.
  if (outPath.has_parent_path()) ForcePrivateDirectories(outPath.parent_path().string());
  // The temporary name sits in the same folder as out, so the later rename stays within one file
  // system. Eight characters of a unique identifier keep concurrent runs apart.
  const std::string partial = out + ".tmp-" + getUniqueIdentifier().substr(0, 8);
  // O_EXCL refuses any existing path, so content is never written through a file or link that was
  // already there. The mode is fixed at creation, and the descriptor is closed at once because the
  // ofstream reopens the file by name.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PrivateModeReplacing(out));
  if (fd < 0) return Failure(command, "Cannot create file \"" + partial + "\"");
  ::close(fd);
  std::ofstream content(partial, std::ios::binary | std::ios::trunc);
  // discard closes and removes the temporary file, then reports the failure. Every failure after
  // the file exists goes through it, so nothing is left behind.
  auto discard = [&](const std::string& why) {
    content.close();
    std::remove(partial.c_str());
    return Failure(command, why);
  };
  std::string lines;
  try {
    // The decrypted content is streamed into the temporary file, and the returned text holds the
    // result lines. Any exception discards the file.
    lines = getDecryptedPayload(message, own.cert.get(), own.key.get(), trust.get(), content);
  } catch (const std::exception& e) {
    return discard(e.what());
  }
  // The result lines are printed even when the payload is refused, and they always end with a
  // newline.
  std::cout << lines;
  if (!lines.empty() && lines.back() != '\n') std::cout << "\n";
  const std::vector<std::string> result = SplitLines(lines);
  const std::string error = ValueFor(result, "ERROR");
  // The payload is accepted only when ERROR is empty or "False" (compared with SameText) and
  // PayLoad is not empty. For example, ERROR True, or a missing PayLoad, discards the file.
  if ((!error.empty() && !SameText(error, "False")) || ValueFor(result, "PayLoad").empty()) {
    return discard("the payload was not accepted");
  }
  content.close();
  // Closing flushes the stream, so a write error first shows up in the stream state here.
  if (!content) return discard("Unable to write file \"" + out + "\"");
  // Durable, then in place, then the folder's new entry durable too.
  const int written = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = written >= 0 && ::fsync(written) == 0;
  if (written >= 0) ::close(written);
  // rename replaces any existing out in one step.
  if (!synced || ::rename(partial.c_str(), out.c_str()) != 0) {
    return discard("Unable to write file \"" + out + "\"");
  }
  // The folder is synced so the renamed entry survives a crash. If this fails, out is already in
  // place but the exit is still a failure.
  if (SyncFolder(outPath.has_parent_path() ? outPath.parent_path().string() : ".") != 0) {
    return Failure(command, "Unable to flush the folder of \"" + out + "\"");
  }
  return kExitOk;
}

// Every value of a repeatable option, in order ("--name value" or "--name=value").
std::vector<std::string> AllValues(const std::vector<std::string>& argv, const std::string& name) {
  std::vector<std::string> values;
  const std::string option = "--" + name;
  // The whole argv is scanned. For {"--tag","a=1","--tag=b=2"} the result is {"a=1","b=2"}, and a
  // trailing "--tag" with no value is dropped.
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == option && i + 1 < argv.size()) {
      values.push_back(argv[++i]);
    } else if (argv[i].rfind(option + "=", 0) == 0) {
      values.push_back(argv[i].substr(option.size() + 1));
    }
  }
  return values;
}

// Construct checks MSGNO, --type and the tags, and optionally loads a signer. It requires the
// installed template files, then prints the message built by the template store at the stage
// chosen by --type.
int Construct(const std::vector<std::string>& argv) {
  const std::string command = "construct";
  Args args(argv, {});
  if (!args.error().empty()) return UsageError(command, args.error());
  // Exactly one positional argument, MSGNO, is accepted.
  if (args.positional().size() != 1) return UsageError(command, "expected one MSGNO");
  const std::string type = args.get("type", "final");
  // Without --type, the final stage is built.
  TconstructType constructType = smctFinal;
  if (type == "soap") {
    constructType = smctSOAP;
  } else if (type == "finaltext") {
    constructType = smctFinalText;
  } else if (type == "text") {
    constructType = smctText;
  } else if (type != "final") {
    return UsageError(command, "--type must be final, soap, finaltext or text");
  }
  const std::vector<std::string> tags = AllValues(argv, "tag");
  for (const auto& tag : tags) {
    // Each tag needs at least one '='. "--tag name" is refused, while "a=b=c" is accepted.
    if (tag.find('=') == std::string::npos) return UsageError(command, "--tag needs name=value: " + tag);
  }
  const std::vector<std::string> signatureNodes = AllValues(argv, "signature-node");
  TvlCertificate signer;
  // Signing is optional. With no --sign-p12, signer stays empty and a null signer is passed on.
  if (args.has("sign-p12")) {
    std::string password;
    try {
      password = ReadPassword(args).value_or("");
    } catch (const std::exception& e) {
      return Failure(command, e.what());
    }
    if (!LoadCertificate(command, *args.get("sign-p12"), password, signer)) return kExitFailure;
    if (!signer.hasPrivateKey()) return Failure(command, *args.get("sign-p12") + " holds no private key");
  }

  const std::string interfaces = defaultInterfaceFile();
  const std::string dataTypes = defaultDataTypesFile();
  // Both template files must exist before anything is loaded, so the error points to velora init.
  if (!FileExists(interfaces) || !FileExists(dataTypes)) {
    return Failure(command, "no templates installed in " + StartDir() + " (run velora init)");
  }
  try {
    TvlSOAPDataTypes dictionary;
    const auto store = LoadInstalledTemplates(dictionary);
    std::cout << store->ConstructMessage(args.positional()[0], tags, signatureNodes,
                                         signer.empty() ? nullptr : &signer, constructType);
    // Only final output gets a trailing newline; the other stages are printed exactly as returned.
    if (constructType == smctFinal) std::cout << "\n";
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  return kExitOk;
}

// Each registration pairs the command name, its one-line summary, its help text and its handler.
CommandRegistration construct(
    {"construct", "a message built from the installed templates",
     std::string("usage: velora construct MSGNO [--tag name=value ...] [--type final|soap|finaltext|text]\n"
     "                        [--sign-p12 FILE [--password P | --password-file FILE]\n"
     "                         --signature-node \"name namespace\" ...]\n\n") +
     "Builds message MSGNO (as numbered in vlInterfaces/MessageTypes.txt) from the templates of the\n"
     "start folder, filling each --tag into its \"<#name>\" placeholders. With --sign-p12 and\n"
     "signature nodes (the first names the element that receives the signature, the others the\n"
     "elements to sign) the message is signed. --type stops at an earlier stage: the pruned\n"
     "template text (soap), its consolidated form (finaltext) or the text after tag swapping (text).\n"
     "P is the PKCS#12 password.\n" + kPasswordHelp,
     Construct});

CommandRegistration seal(
    {"seal", "seal a payload file for a recipient certificate",
     std::string("usage: velora seal --payload FILE --sign-p12 FILE [--password P | --password-file FILE]\n"
     "                   --recipient-cert FILE [--out FILE]\n\n") +
     "Signs FILE with the signing certificate and key of --sign-p12 (PKCS#12, or PEM with its key)\n"
     "and encrypts it for the recipient's encryption certificate (PEM, DER or PKCS#12). Writes the\n"
     "ep:encryptedPayload text to --out, or to standard output. Exit 0 sealed, 1 failure.\n"
     "FILE may be as large as the MaxDocumentMB setting of the start folder allows (35 MB\n"
     "unless set), the largest document whose sealed message a receiver opens.\n"
     "P is the PKCS#12 password.\n" + kPasswordHelp,
     Seal});

CommandRegistration unseal(
    {"unseal", "open a sealed message with an own encryption certificate",
     std::string("usage: velora unseal --in FILE --enc-p12 FILE [--password P | --password-file FILE]\n"
     "                     --out FILE [--trust PEM]\n\n") +
     "Decrypts the sealed payload of FILE (a deliver request, or the output of `velora seal`) with\n"
     "the encryption certificate and key of --enc-p12, verifies the signature and the signer, prints\n"
     "the result lines and writes the content to --out. The signer must chain to a certificate of\n"
     "--trust (default: the start folder's trusted-root store). Exit 0 only when the payload was\n"
     "accepted; 1 otherwise (nothing is written then).\n"
     "P is the PKCS#12 password.\n" + kPasswordHelp,
     Unseal});

}  // namespace
}  // namespace velora::cli
