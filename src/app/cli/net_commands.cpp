// Transport diagnostics: post a SOAP file to a peer with the client thread,
// and run the bare HTTPS listener in the foreground.
#include <openssl/evp.h>

#include <csignal>
#include <iostream>
#include <mutex>
#include <sstream>

#include "app/cli/cli.h"
#include "common/common.h"
#include "common/constants.h"
#include "common/mainthread.h"
#include "identity/credentials.h"
#include "net/certvalidation.h"
#include "net/httpsserver.h"
#include "net/soapclient.h"
#include "pki/certinfo.h"

namespace velora::cli {
namespace {

// The certificate and key of a PKCS#12 file; a readable error when there is none.
bool LoadIdentity(const std::string& file, const std::string& password, TvlCertificate& out,
                  std::string& error) {
  try {
    LoadCertFromPFX(out, file, password);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // A file that opens but holds no certificate, or one without its private key, is refused here as
  // well, so both commands below always get an identity whose key is present.
  if (out.empty() || !out.hasPrivateKey()) {
    error = "no certificate with a private key in " + file + " (wrong password?)";
    return false;
  }
  return true;
}

// The identity of --p12 (read with the password the command was given) and
// the roots of --trust: kExitOk, or the failure reported.
int LoadIdentityAndTrust(const std::string& cmd, const Args& args, TvlCertificate& identity, X509StorePtr& trust) {
  // ReadPassword may throw, and that is reported as a failure. With no password option, value_or
  // gives the empty string that LoadIdentity tries.
  std::string password, error;
  try {
    password = ReadPassword(args).value_or("");
  } catch (const std::exception& e) {
    return Failure(cmd, e.what());
  }
  // The dereferences rely on the callers having checked that --p12 and --trust are present. The
  // identity is loaded first, so a bad PKCS#12 file is reported even when the trust file is also
  // bad.
  if (!LoadIdentity(*args.get("p12"), password, identity, error)) return Failure(cmd, error);
  try {
    trust = LoadTrustStore(*args.get("trust"));
  } catch (const std::exception& e) {
    return Failure(cmd, e.what());
  }
  return kExitOk;
}

// Only <, >, & and " are replaced, each by its entity; every other byte is copied as it is. For
// example, a<b&c becomes a&lt;b&amp;c. The echo uses it for the request path and the client's
// common name, which both come from the peer.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int Post(const std::vector<std::string>& argv) {
  const std::string cmd = "post";
  Args args(argv, {});
  if (!args.error().empty()) return UsageError(cmd, args.error());
  if (args.positional().size() != 1) return UsageError(cmd, "expected one FILE");
  for (const char* required : {"url", "p12", "trust"}) {
    if (!args.has(required)) return UsageError(cmd, std::string("missing --") + required);
  }
  // --kind defaults to tls. Only tls and sign are accepted, and sign places the identity in the
  // signing slot of the credentials instead of the TLS one.
  const std::string kindText = args.get("kind", "tls");
  if (kindText != "tls" && kindText != "sign") return UsageError(cmd, "--kind must be sign or tls");
  const tvlCertKind kind = kindText == "sign" ? vlckSign : vlckTLS;

  // The request file is read before any certificate is loaded, so a wrong FILE path fails before
  // the PKCS#12 password is asked for or used.
  std::string request;
  try {
    request = ReadFileBytes(args.positional()[0]);
  } catch (const std::exception& e) {
    return Failure(cmd, e.what());
  }
  TvlCertificate identity;
  X509StorePtr trust;
  if (int rc = LoadIdentityAndTrust(cmd, args, identity, trust); rc != kExitOk) return rc;

  uvlCredentials credentials(true);
  // The identity is moved into the shared object; the local identity is not used after this line.
  auto object = std::make_shared<TvlCertificate>(std::move(identity));
  if (kind == vlckSign) {
    credentials.SetSigningCertificateObject(object);
  } else {
    credentials.SetTLSCertificateObject(object);
  }

  EventLoop loop;
  // These three are set only by the done callback. They are read only after WaitFor, so the client
  // has finished with them by then.
  bool completed = false;
  std::string outcome;
  int status = 0;
  TvlSecureSoapClient client;
  client.setMainThread(&loop);
  client.setCredentials(&credentials);
  client.setCertificateKind(kind);
  client.setTrustX509Store(trust.get());
  client.setURL(*args.get("url"));
  client.setOnLogEvent(
      [](const std::string& line, TvlSecureSoapClient&) { std::cerr << EscapeLogText(line) << "\n"; });
  // The callback prints the stream (the exchange log entry) and marks the message handled. It
  // records the message and HTTP status, then sets FinishedWithThread, which is what the RunUntil
  // predicate below waits for.
  client.setOnMessageDone([&](std::iostream& stream, const std::string& message, bool& handled,
                              TvlSecureSoapClient& thread) {
    std::cout << stream.rdbuf() << "\n";
    completed = handled = true;
    outcome = message;
    status = thread.ResponseStatus();
    thread.setFinishedWithThread(true);
  });
  try {
    client.PostMessage(request);
  } catch (const std::exception& e) {
    return Failure(cmd, e.what());
  }
  // The loop runs until the client reports it is finished, for at most five minutes. On a timeout
  // the client is terminated, and WaitFor then joins it in either case.
  if (!loop.RunUntil([&] { return client.FinishedWithThread(); }, std::chrono::minutes(5))) {
    client.Terminate();
  }
  client.WaitFor();
  // completed stays false when the done callback never ran, for example after Terminate. The
  // client's LogMessage is then shown instead of an outcome.
  if (!completed) {
    std::cout << "Outcome: no response (" << client.LogMessage() << ")\n";
    return kExitFailure;
  }
  std::cout << "Outcome: " << outcome;
  if (status != 0) std::cout << " (HTTP " << status << ")";
  std::cout << "\n";
  // Success needs both conditions. An outcome starting with RECEIVED: with HTTP 500 exits 1, and
  // so does a status that stayed 0 because none was recorded.
  bool ok = StartsText(outcome, "RECEIVED:") && status >= 200 && status <= 299;
  return ok ? kExitOk : kExitFailure;
}

int Listen(const std::vector<std::string>& argv) {
  const std::string cmd = "listen";
  Args args(argv, {"test-mode", "compress", "chunked"});
  if (!args.error().empty()) return UsageError(cmd, args.error());
  if (!args.positional().empty())
    return UsageError(cmd, "unexpected argument " + args.positional()[0]);
  for (const char* required : {"port", "p12", "trust", "root"}) {
    if (!args.has(required)) return UsageError(cmd, std::string("missing --") + required);
  }
  // The text must be one to five digits, so stoi can neither throw nor overflow. Then it must be
  // at most 65535. For example, 8443 passes, 70000 fails the stoi check, 123456 fails the length
  // check, and 0 is accepted.
  const std::string portText = *args.get("port");
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(portText) > 65535) {
    return UsageError(cmd, "--port must be a number from 0 to 65535");
  }
  const std::string root = *args.get("root");
  // The root folder is checked before the certificates are loaded, so a bad --root fails without
  // reading the PKCS#12 file.
  if (!DirectoryExists(root)) return Failure(cmd, "no folder " + root);

  TvlCertificate identity;
  X509StorePtr trust;
  if (int rc = LoadIdentityAndTrust(cmd, args, identity, trust); rc != kExitOk) return rc;

  // SIGINT and SIGTERM are taken by sigwait below; every thread started from
  // here on inherits the blocked mask.
  const sigset_t stopSignals = BlockStopSignals();

  // print is both the listener's log callback and the POST handler's logger. The mutex keeps the
  // date-stamped lines whole when these run at the same time.
  std::mutex outputMutex;
  auto print = [&](const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cerr << FormatDateTime("mmm dd hh:nn:ss", Now()) << "-" << EscapeLogText(line) << std::endl;
  };
  THTTPSServerListeningThread listener(std::stoi(portText));
  if (args.has("bind")) listener.setBindAddress(*args.get("bind"));
  listener.setBasePath(root);
  listener.setTLSCertificate(identity);
  listener.setTrustedCerts(trust.get());
  listener.setTestMode(args.has("test-mode"));
  listener.setUseCompression(args.has("compress"));
  listener.setUseChunkedTransfer(args.has("chunked"));
  listener.setOnLog(print);
  // The echo namespace is built once from the domain constant and captured by reference in the
  // handler below.
  const std::string echoNamespace = "http://ns." + std::string(maker::kDomain) + "/echo/";
  listener.setOnPostRequest([&](const THTTPRequestParams& req, std::istream& body,
                                THTTPResponseParams& resp, THTTPSServerThread& session) {
    std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    char buffer[65536];
    uint64_t size = 0;
    // On the last, partial chunk, read fails but gcount still holds the bytes read, so those bytes
    // are hashed too. The loop ends when gcount is 0. For example, a 100000-byte body is hashed as
    // 65536 bytes, then 34464 bytes.
    while (body.read(buffer, sizeof buffer) || body.gcount() > 0) {
      EVP_DigestUpdate(md.get(), buffer, static_cast<size_t>(body.gcount()));
      size += static_cast<uint64_t>(body.gcount());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(md.get(), digest, &digestLength);
    std::string hex;
    // Each digest byte becomes two lowercase hex digits, high nibble first; for example, 0xA5
    // becomes a5. SHA-256 gives 32 bytes, so 64 characters.
    for (unsigned i = 0; i < digestLength; ++i) {
      static const char* const kHex = "0123456789abcdef";
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    print("POST " + req.Path + ": " + std::to_string(size) + " bytes from " + req.RemoteAddress);
    // The reply is the SOAP echo: the escaped path, the byte count, the hex digest and the client
    // certificate's common name, written into the session's response body.
    resp.ContentType = "application/soap+xml";
    session.CurrentResponseBody()
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        << "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>"
        << "<vl:echo xmlns:vl=\"" << echoNamespace << "\"><vl:path>" << XmlEscape(req.Path)
        << "</vl:path><vl:bytes>" << size << "</vl:bytes><vl:sha256>" << hex
        << "</vl:sha256><vl:client>" << XmlEscape(CertCommonName(session.ClientCertificate()))
        << "</vl:client></vl:echo>"
        << "</env:Body></env:Envelope>";
  });
  try {
    // Start can return false or throw, and both are reported as a failure of the command. The
    // banner after it reports listener.Port() rather than the --port text.
    if (!listener.Start()) return Failure(cmd, "cannot listen on port " + portText);
  } catch (const std::exception& e) {
    return Failure(cmd, e.what());
  }
  print("Listening on port " + std::to_string(listener.Port()) + ", serving " + root +
        (args.has("test-mode") ? " (test mode)" : "") + "; stop with Ctrl-C");
  int signal = 0;
  // The main thread blocks here until SIGINT or SIGTERM, which were blocked before the listener
  // started. Which of the two arrived is not used.
  sigwait(&stopSignals, &signal);
  print("Stopping");
  listener.Stop();
  return kExitOk;
}

// Each CommandRegistration pairs the command name, its one-line summary and its help text with the
// function that runs it.
CommandRegistration post(
    {"post", "post a SOAP file to a peer over mutual TLS and show the exchange",
     std::string("usage: velora post --url URL --p12 FILE [--password P | --password-file FILE]\n"
                 "                   --trust PEM [--kind sign|tls] FILE\n\n") +
     "Posts the SOAP request in FILE to URL (https) with the client thread, presenting\n"
     "the certificate of the PKCS#12 file (as the TLS credential, or the signing one\n"
     "with --kind sign) and checking the server against the roots (and revocation\n"
     "lists) in PEM. Log lines go to stderr; the exchange log entry and the outcome\n"
     "to stdout. Exit 0 when a 2xx response arrived, 1 when the exchange failed.\n"
     "P is the PKCS#12 password.\n" + kPasswordHelp,
     Post});

CommandRegistration listen(
    {"listen", "run the bare HTTPS listener in the foreground",
     std::string("usage: velora listen --port N --p12 FILE [--password P | --password-file FILE]\n"
                 "                     --trust PEM --root DIR\n") +
     "                     [--test-mode] [--bind ADDRESS] [--compress] [--chunked]\n\n"
     "Listens on port N (all interfaces, or ADDRESS) with the certificate of the\n"
     "PKCS#12 file, asks clients for a certificate and accepts those that chain to a\n"
     "root in PEM. GET requests are served from DIR; every POST is answered with a\n"
     "small SOAP echo (path, size and SHA-256 of the body, client name). --test-mode\n"
     "accepts client certificates whose revocation list cannot be checked. Connection\n"
     "and certificate lines go to stderr. SIGINT or SIGTERM stops it.\n"
     "P is the PKCS#12 password.\n" + kPasswordHelp,
     Listen});

}  // namespace
}  // namespace velora::cli
