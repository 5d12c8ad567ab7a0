// Fixture for the tests that need the Vek's shared-memory service: the
// channel fixture (sender, wire, listener) plus a private directory for
// vanishing shared memory, the stand-in Vek (which serves shared memory)
// registered in this process's server registry, a message context at the stand-in's address
// (request pipes made from it reach the stand-in, and the registry entry
// matches it), and QV_VEK_ADDRESS pointing the message manager at it.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include "channelfixture.h"
#include "namedobject.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "sharedmemoryaccessor.h"
#include "testenv.h"
#include "vekstandin.h"
#include "zmqmessagecontext.h"
#include "zmqmessagemanager.h"

namespace qv {
namespace testing {

inline vek::PortableSharedMemoryConfiguration PortableConfiguration(uint32_t stride = 64) {
  vek::PortableSharedMemoryConfiguration configuration;
  configuration.set_stride(stride);
  configuration.mutable_transmission_settings()->set_chunk_size(1024);
  configuration.mutable_transmission_settings()->set_use_compression(false);
  configuration.mutable_transmission_settings()->mutable_flat();
  return configuration;
}

class SharedMemoryTest : public ChannelTest {
 protected:
  void SetUp() override {
    shmDirectory_ = MakeTempDir("shm");
    SetSharedMemoryDirectoryForTesting(shmDirectory_);
    standIn_ = std::make_unique<standins::VekStandIn>();
    ASSERT_TRUE(standIn_->Start());
    vekContext_ = std::make_unique<ZMQMessageContext>(standIn_->Address(), &zmq_);
    ::setenv("QV_VEK_ADDRESS", standIn_->Address().ToString().c_str(), 1);
  }

  void TearDown() override {
    ZMQMessageManager::Instance().Cleanup();
    vekContext_.reset();
    standIn_.reset();
    ::unsetenv("QV_VEK_ADDRESS");
    SetSharedMemoryDirectoryForTesting("");
  }

  // A request pipe to the stand-in with the given local identity.
  AMessagePipeRequestReply* VekPipe(const std::string& identity) {
    return vekContext_->GetPipeProvider()->GetRequestReplyClient(vekContext_->GetAddress(), identity);
  }

  std::unique_ptr<SharedMemoryAccessor> Accessor(const std::string& id, bool resizable = false) {
    return std::make_unique<SharedMemoryAccessor>(VekPipe(id + "0"), id, resizable);
  }

  // The helper child's arguments that point it at the private directory.
  std::vector<std::string> ChildArgs(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--shm-dir", shmDirectory_});
    return args;
  }

  std::string shmDirectory_;
  std::unique_ptr<standins::VekStandIn> standIn_;
  std::unique_ptr<ZMQMessageContext> vekContext_;
};

}  // namespace testing
}  // namespace qv
