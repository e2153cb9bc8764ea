#include "com/posix/DeliveryBudget.h"

#include <sdbus-c++/Error.h>

#include <chrono>

#include "common/WideString.h"
#include "log/DebugLog.h"

namespace {

// A client that reads answers a ping at once; one that does not within this
// is pinged again at its next message.
constexpr std::chrono::seconds kPingWait{25};

}  // namespace

bool DeliveryBudget::take(const std::string& destination) {
  const std::lock_guard<std::mutex> guard(mutex_);
  Account& account = accounts_[destination];
  const bool allowed = account.unconfirmed < kMaxUnconfirmed;
  if (allowed) {
    ++account.unconfirmed;
  } else if (!account.refusing) {
    debugLog(u"DeliveryBudget: %s reads nothing it is sent; nothing more goes to it until it does\n",
             wide::fromUtf8(destination).c_str());
    account.refusing = true;
  }
  if (account.unconfirmed >= kPingAfter && !account.pinging) {
    account.pinging = true;
    account.atPing = account.unconfirmed;
    post_([this, destination] { ping(destination); });
  }
  return allowed;
}

void DeliveryBudget::forget(const std::string& destination) {
  std::unique_ptr<sdbus::IProxy> peer;
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto found = accounts_.find(destination);
  if (found == accounts_.end()) return;
  peer = std::move(found->second.peer);  // goes after the lock, with its pending ping
  accounts_.erase(found);
}

void DeliveryBudget::ping(const std::string& destination) {
  sdbus::IProxy* peer = nullptr;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto found = accounts_.find(destination);
    if (found == accounts_.end()) return;
    if (!found->second.peer) found->second.peer = sdbus::createProxy(connection_, destination, "/");
    peer = found->second.peer.get();
  }
  try {
    peer->callMethodAsync("Ping")
        .onInterface("org.freedesktop.DBus.Peer")
        .withTimeout(kPingWait)
        .uponReplyInvoke([this, destination](const sdbus::Error* error) {
          // Only the peer's own answer confirms: an error may be the bus
          // daemon's, refusing the ping to a client whose queue is full.
          confirm(destination, error == nullptr);
        });
  } catch (const sdbus::Error&) {
    confirm(destination, false);
  }
}

void DeliveryBudget::confirm(const std::string& destination, bool answered) {
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto found = accounts_.find(destination);
  if (found == accounts_.end()) return;
  Account& account = found->second;
  account.pinging = false;
  if (!answered) return;
  // What was sent before the ping is read; what was sent since may not be.
  account.unconfirmed -= account.atPing;
  if (account.refusing) {
    debugLog(u"DeliveryBudget: %s reads again\n", wide::fromUtf8(destination).c_str());
    account.refusing = false;
  }
}
