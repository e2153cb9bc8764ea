/*
 * Implements the native port calls with tables of listening ports, connections and pending
 * connections, all guarded by one mutex. listenPort repeats waitOnce until a channel's bell rings
 * or a new client's request is ready. announce then files that connection under a fresh message id
 * and writes a connection-request header. acceptConnectPort finds the entry by that id, maps the
 * client's view when needed and makes a connection handle; later calls pass to that
 * PortConnection.
 */
#include "sys/posix/PosixPorts.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/NtStatus.h"
#include "sys/posix/ListeningPort.h"
#include "sys/posix/PortChannel.h"
#include "sys/posix/PortConnection.h"
#include "sys/posix/PortProtocol.h"
#include "sys/posix/ThreadIdentity.h"

namespace sys::posix {

namespace protocol = port_protocol;

namespace {

uint32_t configuredDriverUid() {
  const char* configured = std::getenv("VKBVD_DRIVER_UID");
  // An unset or empty variable gives uid 0, and so does a value with no leading digits.
  return configured && *configured ? static_cast<uint32_t>(std::strtoul(configured, nullptr, 10)) : 0;
}

}  // namespace

PosixPorts::PosixPorts() : driverUid_(configuredDriverUid()) {}

PosixPorts::~PosixPorts() = default;

// The three size limits are not used; messages have one fixed size.
int32_t PosixPorts::createPort(Handle& port, const std::u16string& name, uint32_t, uint32_t, uint32_t) {
  port = kNoHandle;
  const std::string path = protocol::socketPath(name);
  if (path.empty()) return NtStatus::InvalidParameter;
  ScopedOwnFileIdentity ownIdentity;
  if (!protocol::openRuntimeDirectory(PrivateDirectory::Missing::Make).valid()) return NtStatus::AccessDenied;
  std::shared_ptr<ListeningPort> listening;
  const int32_t status = ListeningPort::create(path, driverUid_, listening);
  if (!NtStatus::succeeded(status)) return status;
  // The handle is taken only once the listening socket exists, so a failed create leaves `port` as
  // kNoHandle.
  std::lock_guard<std::mutex> guard(mutex_);
  port = nextHandle();
  ports_[port] = std::move(listening);
  return NtStatus::Success;
}

// Waits for the next connection request: a channel's request bell, or a new
// client's connection request and request. An idle channel's socket that
// stirs (a message, its end) ends the channel. With nothing to do the
// listener sleeps until something stirs or the port is closed, which wakes it.
int32_t PosixPorts::listenPort(Handle port, PortMessage& message) {
  const std::shared_ptr<ListeningPort> listening = findPort(port);
  if (!listening) return NtStatus::InvalidPortHandle;
  // Whether this call may spin is decided once and kept for every wait of the loop.
  const bool spinning = listening->requestSpin().spinNext();
  std::unique_ptr<Pending> pending;
  // waitOnce returns true with no pending entry after a time-out, a dropped channel or an admitted
  // client, so the loop waits again. It ends on a closed port or a failing poll.
  while (!listening->closed() && waitOnce(*listening, spinning, message, pending)) {
    if (pending) return announce(std::move(pending), listening, message);
  }
  return NtStatus::PortDisconnected;
}

bool PosixPorts::waitOnce(ListeningPort& port, bool spinning, PortMessage& message, std::unique_ptr<Pending>& pending) {
  using Clock = std::chrono::steady_clock;
  SpinPolicy& spin = port.requestSpin();
  ClientAdmission& admission = port.admission();
  Clock::time_point lastIdle;
  const std::vector<std::shared_ptr<PortChannel>> idle = port.idleChannels(lastIdle);
  // While the last idle time is within the spin limit, poll gets a zero timeout and the thread
  // yields between polls instead of sleeping.
  const bool awake = spinning && Clock::now() - lastIdle < spin.limit();
  // The port's socket is left alone while enough new clients wait.
  std::vector<pollfd> entries{{admission.full() ? -1 : port.socket(), POLLIN, 0}, {port.wakeFd(), POLLIN, 0}};
  // Each idle channel adds two entries, bell then socket, after the port and wake entries. Channel
  // i is at 2+2i and 3+2i, so with two idle channels the arrivals start at index 6.
  for (const auto& channel : idle) {
    entries.push_back({channel->requestBell(), POLLIN, 0});
    entries.push_back({channel->socket(), POLLIN, 0});
  }
  const size_t firstArrival = entries.size();
  admission.addPollEntries(entries);
  const int ready = poll(entries.data(), entries.size(), awake ? 0 : admission.waitMs());
  // EINTR and ENOMEM count as an empty round: late clients are still dropped and the loop retries.
  if (ready < 0 && errno != EINTR && errno != ENOMEM) return false;
  if (ready == 0 && awake) std::this_thread::yield();
  if (ready <= 0) {
    admission.dropLate();
    return true;
  }
  if (entries[1].revents) port.clearWake();
  for (size_t i = 0; i < idle.size(); ++i) {
    const short bell = entries[2 + 2 * i].revents;
    const short socketEvents = entries[3 + 2 * i].revents;
    if (!bell && !socketEvents) continue;
    // A channel whose socket stirred, or whose bell rang more than once, ends here.
    std::shared_ptr<PortChannel> channel = port.takeIdle(idle[i]);
    // A null result means the channel was no longer idle, and it is skipped.
    if (!channel || socketEvents || !channel->takeBellRing()) continue;
    if (spinning) spin.spun(Clock::now() - lastIdle < spin.limit());
    // A channel's request brings no connection request, so the message starts zeroed and announce
    // fills its header.
    message = PortMessage{};
    pending = std::make_unique<Pending>(Pending{std::move(channel), {}, true});
    return true;
  }
  // A new client is taken only when no idle channel rang this round, so each call yields at most
  // one pending connection.
  if (std::shared_ptr<PortChannel> arrived = admission.takeReady(entries.data() + firstArrival, message)) {
    pending = std::make_unique<Pending>(Pending{std::move(arrived), {}, false});
    return true;
  }
  admission.dropLate();
  // The port socket is read only when it was polled, which is when admission was not full.
  if (entries[0].revents) admission.admit(port.socket());
  return true;
}

int32_t PosixPorts::announce(std::unique_ptr<Pending> pending, const std::shared_ptr<ListeningPort>& port,
                             PortMessage& message) {
  pending->port = port;
  std::lock_guard<std::mutex> guard(mutex_);
  // This id is how acceptConnectPort finds the entry, so it goes into kMessageId.
  const uint32_t id = nextMessageId_++;
  protocol::putField16(message, protocol::kDataLength, PortMessage::kSize - PortMessage::kHeaderSize);
  protocol::putField16(message, protocol::kTotalLength, PortMessage::kSize);
  protocol::putField16(message, protocol::kType, protocol::kConnectionRequestType);
  protocol::putField32(message, protocol::kClientProcess, pending->channel->pid());
  protocol::putField32(message, protocol::kClientThread, 0);
  protocol::putField32(message, protocol::kMessageId, id);
  protocol::putField32(message, protocol::kClientViewSize, pending->channel->viewSize());
  pending_[id] = std::move(pending);
  return NtStatus::Success;
}

int32_t PosixPorts::acceptConnectPort(Handle& communicationPort, const PortMessage& message, bool accept,
                                      ClientView& view) {
  communicationPort = kNoHandle;
  view = {};
  std::unique_ptr<Pending> pending;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The id the listener wrote is the only link back to the entry. A second accept or refusal of
    // the same id finds nothing.
    const auto found = pending_.find(protocol::getField32(message, protocol::kMessageId));
    if (found == pending_.end()) return NtStatus::InvalidParameter;
    pending = std::move(found->second);
    pending_.erase(found);
  }
  // Refused: the client sees its connection, or its channel, end unanswered.
  if (!accept) return NtStatus::Success;
  const std::shared_ptr<ListeningPort> port = pending->port.lock();
  if (!port || port->closed()) return NtStatus::PortDisconnected;
  PortChannel& channel = *pending->channel;
  // A view is mapped only when none is set yet. A kept view is mapped by the channel itself, any
  // other by the port.
  if (!channel.view() && channel.viewFd() >= 0 && channel.viewSize() > 0) {
    std::shared_ptr<ViewMapping> mapped = channel.kept() ? channel.mapOwnView() : port->mapView(channel);
    if (!mapped) return NtStatus::NoMemory;
    channel.setView(std::move(mapped));
  }
  if (channel.view()) {
    view.base = channel.view()->base();
    view.size = channel.viewSize();
    view.mapping = channel.view();
  }
  // The connection holds its port weakly, so it does not keep a closed port alive.
  auto connection = std::make_shared<PortConnection>(std::move(pending->channel), port, pending->viaMailbox);
  std::lock_guard<std::mutex> guard(mutex_);
  communicationPort = nextHandle();
  connections_[communicationPort] = std::move(connection);
  return NtStatus::Success;
}

int32_t PosixPorts::completeConnectPort(Handle communicationPort) {
  // The client does not wait for the accept: its request follows at once.
  return findConnection(communicationPort) ? NtStatus::Success : NtStatus::InvalidHandle;
}

int32_t PosixPorts::replyWaitReceivePort(Handle communicationPort, PortMessage& message) {
  const std::shared_ptr<PortConnection> connection = findConnection(communicationPort);
  return connection ? connection->receive(message) : NtStatus::InvalidHandle;
}

int32_t PosixPorts::replyPort(Handle communicationPort, const PortMessage& message) {
  const std::shared_ptr<PortConnection> connection = findConnection(communicationPort);
  if (!connection) return NtStatus::InvalidHandle;
  return connection->reply(message) ? NtStatus::Success : NtStatus::PortDisconnected;
}

int32_t PosixPorts::close(Handle handle) {
  std::shared_ptr<PortConnection> connection;
  std::shared_ptr<ListeningPort> port;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Connection handles are looked up first. Both tables draw on one counter, so a handle is in
    // at most one.
    if (const auto found = connections_.find(handle); found != connections_.end()) {
      connection = std::move(found->second);
      connections_.erase(found);
    } else if (const auto listening = ports_.find(handle); listening != ports_.end()) {
      port = std::move(listening->second);
      ports_.erase(listening);
    } else {
      return NtStatus::InvalidHandle;
    }
  }
  if (connection) {
    connection->close();
    return NtStatus::Success;
  }
  port->close();
  std::lock_guard<std::mutex> guard(mutex_);
  // Connections still waiting for this port's acceptance are dropped, so accepting them later
  // gives InvalidParameter.
  std::erase_if(pending_, [&port](const auto& entry) { return entry.second->port.lock() == port; });
  return NtStatus::Success;
}

std::shared_ptr<ListeningPort> PosixPorts::findPort(Handle handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = ports_.find(handle);
  return found == ports_.end() ? nullptr : found->second;
}

std::shared_ptr<PortConnection> PosixPorts::findConnection(Handle handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = connections_.find(handle);
  return found == connections_.end() ? nullptr : found->second;
}

// Called only with mutex_ held.
Ports::Handle PosixPorts::nextHandle() { return nextHandle_++; }

}  // namespace sys::posix
