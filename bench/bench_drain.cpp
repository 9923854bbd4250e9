// Draining a queue between two local nodes: 500 HL7 results dropped into
// harbour's outbound folder are sealed, posted to sunrise's endpoint on
// loopback (real TLS), stored, opened, delivered, and answered with transport
// responses that stamp harbour's sent copies. Both background cycles run on
// one event loop with the batch settings raised; reports documents per minute
// from the drop to the last stamped copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "app/cycle.h"
#include "app/installdata.h"
#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setup.h"
#include "common/common.h"
#include "common/constants.h"
#include "common/mainthread.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "pki/testpki.h"
#include "pki/truststore.h"
#include "server/servers.h"
#include "server/smdendpoint.h"
#include "soap/templates.h"
#include "xml/datatypes.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDocuments = 500;
// New documents and received messages per cycle: well below the listener's
// connections per address, so no post is shed and left for the retry schedule.
constexpr int kBatch = 25;
const std::string kCategory = "http://ns.electronichealth.net.au/smd/sc/HL7v2.3.1~AS4700.2-2006~ORU_R01";

struct Node {
  std::unique_ptr<tlegacyVeloraProfile> profile;
  std::unique_ptr<TvlBackgroundCycle> cycle;
  TVLWebServer* server = nullptr;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server->Server().Port()) + "/smd"; }
};

// Two nodes in a fresh start folder (VELORA_HOME), each with its endpoint.
class TwoNodes {
  // A fresh folder, removed with everything in it after the servers stopped.
  struct Folder {
    Folder() {
      std::string pattern = DefaultTempFolder() + "velora-drain-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = pattern + "/";
    }
    ~Folder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    std::string path;
  };
  Folder folder_;  // first: removed last
  const std::string& home_ = folder_.path;

 public:
  TwoNodes() {
    ::setenv("VELORA_HOME", home_.c_str(), 1);
    InstallDefaultData(home_);
    LoadServiceCategories(home_ + "service.categories.txt");
    const std::string pki = home_ + "pki/";
    TestPkiOptions options;
    options.variants = false;
    MakeTestPKI(pki, DefaultTestOrganisations(), options);
    for (const auto& [name, hpio, org] : {std::tuple{"harbour", "8003629900000015", "Harbour Medical Practice"},
                                          std::tuple{"sunrise", "8003621234567892", "Sunrise Pathology"}}) {
      TProfileSetup setup;
      setup.home = home_;
      setup.name = name;
      setup.hpio = hpio;
      setup.organisation = org;
      setup.mailbox = std::string("desk@") + name + ".example";
      setup.signP12 = pki + name + ".sign.p12";
      setup.encP12 = pki + name + ".enc.p12";
      setup.tlsP12 = pki + name + ".tls.p12";
      setup.password = "test";
      setup.url = "https://127.0.0.1:9/smd";
      CreateProfile(setup);
    }
    AddTrust(pki + "ca.pem");
    svrLoadDataTypes();
    svrLoadInterfaces();
    std::ifstream types(defaultDataTypesFile(), std::ios::binary);
    dictionary_.LoadDataType(types);
    templates_ = std::make_unique<TSOAPMessageInterface>(defaultInterfaceFile());
    templates_->Namespaces = &dictionary_.Namespaces();
    templates_->checkMessages();
    trust_.Open(defaultTrustFile());

    for (Node* node : {&harbour, &sunrise}) {
      const std::string name = node == &harbour ? "harbour" : "sunrise";
      auto server = std::make_unique<TVLWebServer>(std::vector<std::string>{
          "Port=0", "ProfileName=" + name, "ProfileFolder=" + home_, "BindAddress=127.0.0.1"});
      node->server = server.get();
      manager_.AddServer(std::move(server));
    }
    for (Node* node : {&harbour, &sunrise}) {
      const std::string name = node == &harbour ? "harbour" : "sunrise";
      node->profile = std::make_unique<tlegacyVeloraProfile>(home_, name, false);
      node->profile->SetSenderTransportURL(node->url());
      node->profile->SetReceiverEndpointURL(node->url());
      node->profile->ACI->LoadCertificates();
    }
    TRecipientSetup r;
    r.home = home_;
    r.profile = "harbour";
    r.mailbox = "lab@sunrise.example";
    r.hpio = "8003621234567892";
    r.signCert = pki + "sunrise.sign.pem";
    r.encCert = pki + "sunrise.enc.pem";
    r.url = sunrise.url();
    r.categories = {kCategory};
    AddRecipient(r);
    for (Node* node : {&harbour, &sunrise}) {
      node->cycle = std::make_unique<TvlBackgroundCycle>(loop_, *node->profile, &trust_, *templates_, TvlCycleEvents{});
      node->cycle->outboundBatch = kBatch;
      node->cycle->receivedBatch = kBatch;
      node->cycle->maxExchanges = kBatch;
      node->cycle->settleSeconds = 0;
      node->cycle->socketTimeout = 30s;
    }
  }

  ~TwoNodes() {
    for (Node* node : {&harbour, &sunrise}) {
      loop_.RunUntil([node] { return node->cycle->Idle(); }, 30s);
      node->cycle->Shutdown();
      node->cycle.reset();
    }
  }

  void Drop(int count) {
    const std::string folder = OutboundFolder(*harbour.profile);
    for (int i = 0; i < count; ++i) {
      const std::string id = std::to_string(++dropped_);
      std::ofstream(folder + "lab@sunrise.example_result" + id + ".hl7", std::ios::binary)
          << "MSH|^~\\&|HARBOUR|HARBOUR MEDICAL|SUNRISE|SUNRISE|20261214090000||ORU^R01|M" << id
          << "|P|2.3.1\rPID|1||" << id << "^^^HARBOUR^MR||CITIZEN^JOHN||19700101|M\r"
          << "OBX|1|NM|HB^Haemoglobin||140|g/L|130-180||||F\r";
    }
  }

  // One cycle of the node, until its exchanges have ended.
  void Cycle(Node& node) {
    node.cycle->DoSendTasks();
    node.cycle->StopTimer();
    loop_.RunUntil([&node] { return node.cycle->Idle(); }, 60s);
  }

  bool Drained() {
    return ListQueueFiles(OutboundFolder(*harbour.profile)).empty() &&
           ListQueueFiles(OutboxQueueFolder(*harbour.profile), "*.xml").empty() &&
           ListQueueFiles(InboxQueueFolder(*sunrise.profile), "*.xml").empty() &&
           ListQueueFiles(TransportResponseQueueFolder(*sunrise.profile), "*.xml").empty();
  }

  size_t Delivered() {
    return ListQueueFiles(IncludeTrailingPathDelimiter(sunrise.profile->HealthMessageFolder())).size();
  }

  Node harbour, sunrise;

 private:
  int dropped_ = 0;
  TvlSOAPDataTypes dictionary_;
  std::unique_ptr<TSOAPMessageInterface> templates_;
  TvlTrustStore trust_;
  EventLoop loop_;
  TVLSMDServerManager manager_;  // last: its servers stop first
};

void BM_Drain500(benchmark::State& state) {
  TwoNodes nodes;
  size_t expected = 0;
  double seconds = 0;
  for (auto _ : state) {
    nodes.Drop(kDocuments);
    expected += kDocuments;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 10 * kDocuments / kBatch && !(nodes.Drained() && nodes.Delivered() == expected);
         ++round) {
      nodes.Cycle(nodes.harbour);
      nodes.Cycle(nodes.sunrise);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (nodes.Delivered() != expected) {
      state.SkipWithError("the queue did not drain");
      break;
    }
  }
  state.counters["documents_per_minute"] = seconds > 0 ? static_cast<double>(expected) * 60.0 / seconds : 0;
  state.counters["batch"] = kBatch;
}
BENCHMARK(BM_Drain500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velora
