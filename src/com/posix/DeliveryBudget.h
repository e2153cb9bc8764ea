#pragma once

#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IProxy.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// How many signals the service sends to a connection that may not read
// them. The bus daemon keeps what a connection has not read yet on the
// sender's account, and stops reading from a sender whose account is full: a
// client that never reads its events would stall the service for every
// caller. So each destination may have only so many signals unconfirmed:
// after kPingAfter of them the service pings it
// (org.freedesktop.DBus.Peer.Ping, which every D-Bus library answers while it
// reads its events), and its answer confirms everything sent before; at
// kMaxUnconfirmed nothing more is sent to it until an answer comes. Replies
// are not counted: a client that waits for each reply without reading
// anything else is common, and the daemon bounds the replies it waits for.
// Safe from any thread; the pings go out on the connection's loop, through
// `post`.
class DeliveryBudget {
 public:
  static constexpr size_t kPingAfter = 64;
  static constexpr size_t kMaxUnconfirmed = 1024;

  DeliveryBudget(sdbus::IConnection& connection, std::function<void(std::function<void()>)> post)
      : connection_(connection), post_(std::move(post)) {}

  // Counts one signal to `destination` (a unique name); false when it may
  // not be sent, the destination not having read what it was sent before.
  bool take(const std::string& destination);
  // The destination left the bus. On the loop's thread.
  void forget(const std::string& destination);

 private:
  struct Account {
    size_t unconfirmed = 0;
    size_t atPing = 0;  // unconfirmed when the ping in flight was sent
    bool pinging = false;
    bool refusing = false;  // said so in the log
    std::unique_ptr<sdbus::IProxy> peer;  // the loop's alone
  };

  void ping(const std::string& destination);
  void confirm(const std::string& destination, bool answered);

  sdbus::IConnection& connection_;
  std::function<void(std::function<void()>)> post_;
  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
};
