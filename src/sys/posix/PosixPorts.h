#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "sys/Ports.h"

namespace sys::posix {

class ListeningPort;
class PortChannel;
class PortConnection;

// The native port calls over Unix SOCK_SEQPACKET sockets in the runtime
// directory (see PortProtocol.h). A listening port (ListeningPort) admits
// new clients (ClientAdmission) and waits on their channels' bells
// (PortChannel); each connection (PortConnection) is one request and its
// reply. The client's view is a sealed memfd mapped here: once per channel,
// with its mailbox, and for single connections kept for the next one with the
// same view. Handles are entries of a table: closing one shuts its socket
// down, which wakes a thread waiting on it, and the descriptor is released
// when the last operation using it has returned; closing a connection that
// was answered on a channel gives the channel back to its port, which then
// listens on its request bell for the next one.
class PosixPorts final : public Ports {
 public:
  PosixPorts();
  ~PosixPorts() override;

  int32_t createPort(Handle& port, const std::u16string& name, uint32_t maxConnectionInfoLength,
                     uint32_t maxMessageLength, uint32_t maxPoolUsage) override;
  int32_t listenPort(Handle port, PortMessage& message) override;
  int32_t acceptConnectPort(Handle& communicationPort, const PortMessage& message, bool accept,
                            ClientView& view) override;
  int32_t completeConnectPort(Handle communicationPort) override;
  int32_t replyWaitReceivePort(Handle communicationPort, PortMessage& message) override;
  int32_t replyPort(Handle communicationPort, const PortMessage& message) override;
  int32_t close(Handle handle) override;

 private:
  // A connection whose request came and waits to be accepted or refused.
  struct Pending {
    std::shared_ptr<PortChannel> channel;
    std::weak_ptr<ListeningPort> port;
    bool viaMailbox = false;
  };

  // One wait of the listener: sets `pending` to the next connection, on an
  // idle channel whose bell rang or from a new client, with its connection
  // request in `message`, when one came. False when the port cannot be
  // waited on.
  static bool waitOnce(ListeningPort& port, bool spinning, PortMessage& message, std::unique_ptr<Pending>& pending);
  int32_t announce(std::unique_ptr<Pending> pending, const std::shared_ptr<ListeningPort>& port, PortMessage& message);
  std::shared_ptr<ListeningPort> findPort(Handle handle);
  std::shared_ptr<PortConnection> findConnection(Handle handle);
  Handle nextHandle();

  std::mutex mutex_;
  std::map<Handle, std::shared_ptr<ListeningPort>> ports_;
  std::map<Handle, std::shared_ptr<PortConnection>> connections_;
  std::map<uint32_t, std::unique_ptr<Pending>> pending_;
  Handle nextHandle_ = 1;
  uint32_t nextMessageId_ = 1;
  const uint32_t driverUid_;
};

}  // namespace sys::posix
