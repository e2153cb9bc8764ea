#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "sys/Ports.h"

namespace sys::posix {

class PortChannel;

// The new clients of one listening port, from their connect until their
// connection request and their request are both there. Only processes of the
// service's user, root, or the driver's user may connect; others are dropped
// unanswered, as is a client that does not send both within 5 s. They are
// waited for beside the port's channels, so that one that stays silent holds
// up nobody. The listener's alone: not thread-safe.
class ClientAdmission {
 public:
  // New clients waited for at once; more wait in the socket's queue.
  static constexpr size_t kMaxArrivals = 16;

  explicit ClientAdmission(uint32_t driverUid) : driverUid_(driverUid) {}

  // Whether the port's socket may be left alone: enough clients wait.
  bool full() const { return arrivals_.size() >= kMaxArrivals; }
  // Adds one poll entry for each client waited for, in their order.
  void addPollEntries(std::vector<pollfd>& entries) const;
  // How long the listener may wait before a client's time runs out: -1
  // while none is waited for.
  int waitMs() const;

  // Accepts a client from the listening socket, unless it may not connect.
  void admit(int listeningSocket);
  // Looks at the clients whose poll entries (from `entries`, as
  // addPollEntries made them) stirred; returns the first whose connection
  // request and request are both there, with its connection request, and
  // drops those that broke the rules.
  std::shared_ptr<PortChannel> takeReady(const pollfd* entries, PortMessage& connectionRequest);
  // Drops the clients whose time ran out.
  void dropLate();

 private:
  // A new client, until its connection request and its request are both there.
  struct Arrival {
    std::shared_ptr<PortChannel> channel;
    PortMessage connectionRequest;
    bool requested = false;  // its connection request was taken
    std::chrono::steady_clock::time_point deadline;
  };
  enum class State { Waiting, Ready, Dropped };

  static State advance(Arrival& arrival);
  bool peerAllowed(int fd, uint32_t& pid) const;

  const uint32_t driverUid_;
  std::vector<Arrival> arrivals_;
};

}  // namespace sys::posix
