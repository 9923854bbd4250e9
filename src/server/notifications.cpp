// Transport responses about messages this organisation sent. Recording them
// on the sent copies needs the sent store, which is not available yet: until
// then every transport response is answered with a temporary fault, so the
// peer keeps it and posts it again later.
#include "server/internal/endpoint_text.h"
#include "server/smdendpoint.h"
#include "soap/faults.h"

namespace velora {

bool TvlHTTPSServer::HandleTransportDeliverRequest(TvlServerRequest& AClientThread) {
  LogEvent(vlsleProcessing, "Transport response not processed: the sent store is not available", &AClientThread);
  WriteThreadResponse(StandardErrorFault(endpoint_text::kTransportFaultAction,
                                         endpoint_text::RequestMessageID(AClientThread.Body), sfcReceiver,
                                         serviceTemporaryUnavailable,
                                         "Internal Processing Error - please try invocation again later.", "/smd"),
                      AClientThread, "application/soap+xml");
  return true;
}

tvlNotifyOutComes TvlHTTPSServer::NotifyMessages(std::vector<std::string>&, TvlServerRequest*) { return vlnsoUnknown; }

std::string TvlHTTPSServer::CheckRecipient(const std::string&) const { return {}; }

void TvlHTTPSServer::ResendFailedMessage(const std::string&, TvlServerRequest*) {}

void TvlHTTPSServer::NotifyLocal(const TSMDTransportDeliveryRequest&, bool, const std::string&, const std::string&,
                                 TvlServerRequest*) {}

}  // namespace velora
