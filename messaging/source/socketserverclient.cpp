#include "socketserverclient.h"

namespace qv {

SocketServerClient::SocketServerClient(zmq::context_t* context, const std::string& deviceSerial,
                                       uint32_t devicePort)
    : context_(context), devicePort_(devicePort), deviceSerial_(deviceSerial) {}

SocketServerClient::~SocketServerClient() = default;

}  // namespace qv
