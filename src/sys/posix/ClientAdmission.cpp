#include "sys/posix/ClientAdmission.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "sys/posix/PortChannel.h"
#include "sys/posix/UniqueFd.h"

namespace sys::posix {

namespace {

// A client that connects must send its connection request and its request
// at once; one that does not is dropped after this.
constexpr std::chrono::milliseconds kConnectionRequestWait(5000);

}  // namespace

void ClientAdmission::addPollEntries(std::vector<pollfd>& entries) const {
  for (const Arrival& arrival : arrivals_) entries.push_back({arrival.channel->socket(), POLLIN, 0});
}

int ClientAdmission::waitMs() const {
  const auto now = std::chrono::steady_clock::now();
  int waitMs = -1;
  for (const Arrival& arrival : arrivals_) {
    const auto left =
        std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(arrival.deadline - now).count(), 0);
    if (waitMs < 0 || left < waitMs) waitMs = static_cast<int>(left);
  }
  return waitMs;
}

void ClientAdmission::admit(int listeningSocket) {
  UniqueFd connection(accept4(listeningSocket, nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection.valid()) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // out of descriptors for now
    }
    return;
  }
  uint32_t pid = 0;
  if (!peerAllowed(connection.get(), pid)) return;  // dropped: the client sees its connection end
  Arrival arrival;
  arrival.channel = std::make_shared<PortChannel>(std::move(connection), pid);
  arrival.deadline = std::chrono::steady_clock::now() + kConnectionRequestWait;
  arrivals_.push_back(std::move(arrival));
}

std::shared_ptr<PortChannel> ClientAdmission::takeReady(const pollfd* entries, PortMessage& connectionRequest) {
  // From the back, so that the entries of those before stay where they are.
  for (size_t i = arrivals_.size(); i-- > 0;) {
    if (!entries[i].revents) continue;
    const auto arrival = arrivals_.begin() + static_cast<ptrdiff_t>(i);
    const State state = advance(*arrival);
    if (state == State::Waiting) continue;
    Arrival arrived = std::move(*arrival);
    arrivals_.erase(arrival);
    if (state == State::Dropped) continue;
    connectionRequest = arrived.connectionRequest;
    return std::move(arrived.channel);
  }
  return nullptr;
}

void ClientAdmission::dropLate() {
  std::erase_if(arrivals_,
                [now = std::chrono::steady_clock::now()](const Arrival& arrival) { return arrival.deadline <= now; });
}

// A new client's socket stirred: its connection request, then its request
// (looked at, not taken: the connection's own receive takes it).
ClientAdmission::State ClientAdmission::advance(Arrival& arrival) {
  if (!arrival.requested) {
    if (!arrival.channel->takeConnectionRequest(arrival.connectionRequest)) return State::Dropped;
    arrival.requested = true;
  }
  char first = 0;
  const ssize_t queued = recv(arrival.channel->socket(), &first, sizeof(first), MSG_PEEK | MSG_DONTWAIT);
  if (queued > 0) return State::Ready;
  return queued < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? State::Waiting : State::Dropped;
}

bool ClientAdmission::peerAllowed(int fd, uint32_t& pid) const {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  pid = static_cast<uint32_t>(credentials.pid);
  return credentials.uid == geteuid() || credentials.uid == 0 || credentials.uid == driverUid_;
}

}  // namespace sys::posix
