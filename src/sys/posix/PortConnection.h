#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sys/Ports.h"

namespace sys::posix {

class ListeningPort;
class PortChannel;

// One accepted connection on a client's channel: its one request, on the
// channel's socket or in its mailbox, and its reply. Closing it gives the
// channel back to its port when the connection was answered within the
// rules, and ends the channel's socket otherwise.
class PortConnection {
 public:
  PortConnection(std::shared_ptr<PortChannel> channel, std::weak_ptr<ListeningPort> port, bool viaMailbox)
      : channel_(std::move(channel)), port_(std::move(port)), viaMailbox_(viaMailbox) {}

  // Waits for the request (NTSTATUS). On a channel the request must be of
  // its kind and bring no descriptor; one that breaks the rules is failed,
  // and the channel ends with the connection.
  int32_t receive(PortMessage& message);
  bool reply(const PortMessage& message);
  void close();

 private:
  int32_t receiveOnSocket(PortMessage& message);
  int32_t receiveFromMailbox(PortMessage& message);

  const std::shared_ptr<PortChannel> channel_;
  const std::weak_ptr<ListeningPort> port_;
  const bool viaMailbox_;
  uint32_t sequence_ = 0;  // of its request in the mailbox
  std::atomic<bool> closed_{false};
  std::atomic<bool> replied_{false};
  std::atomic<bool> broken_{false};  // its request broke the channel's rules
};

}  // namespace sys::posix
