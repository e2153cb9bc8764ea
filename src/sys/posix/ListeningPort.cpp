/*
 * Keeps a Unix seqpacket socket listening at a path, together with the state that its listener
 * shares with the connections it serves: an eventfd that wakes the listener, a list of idle
 * channels kept between connections, and a cached mapping of the last single-connection view.
 * create binds the socket, taking over a socket file nobody answers on, then records the file's
 * inode and listens. close and the destructor unlink the file only while its inode still matches,
 * so a file bound later at the same path is left alone. keepIdle and close both ring the eventfd,
 * so a listener waiting in poll re-reads the idle list or sees that the port is closed.
 */
#include "sys/posix/ListeningPort.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/NtStatus.h"
#include "sys/posix/PortChannel.h"
#include "sys/posix/ThreadIdentity.h"

namespace sys::posix {

namespace {

// A connect succeeds only while some process listens on the file. A probe socket that cannot be
// made counts as not live, so the file is then taken over.
bool socketIsLive(const sockaddr_un& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  return probe.valid() && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace

int32_t ListeningPort::create(const std::string& path, uint32_t driverUid, std::shared_ptr<ListeningPort>& port) {
  // Non-blocking: the listener accepts only what poll reported, and a
  // client gone in between must not hold it.
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return NtStatus::NoMemory;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // A socket file nobody listens on is left over from a process that ended.
    if (errno != EADDRINUSE || socketIsLive(address)) return NtStatus::ObjectNameCollision;
    // This is reached only when the address was in use and nobody answered on it, so the leftover
    // file is removed and the bind is tried once more.
    unlink(path.c_str());
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      return NtStatus::ObjectNameCollision;
    }
  }
  // The inode recorded here is what unlinkSocket later compares against. On failure, the file this
  // port just bound is removed.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || listen(fd.get(), 16) != 0) {
    unlink(path.c_str());
    return NtStatus::Unsuccessful;
  }
  auto made = std::make_shared<ListeningPort>(std::move(fd), path, status.st_ino, driverUid);
  // The eventfd is made in the constructor. When it fails, the port is dropped, and its destructor
  // removes the socket file again.
  if (!made->wake_.valid()) return NtStatus::NoMemory;
  port = std::move(made);
  return NtStatus::Success;
}

ListeningPort::ListeningPort(UniqueFd socket, std::string path, ino_t inode, uint32_t driverUid)
    : socket_(std::move(socket)),
      socketPath_(std::move(path)),
      socketInode_(inode),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      admission_(driverUid) {}

ListeningPort::~ListeningPort() { unlinkSocket(); }

void ListeningPort::close() {
  // closed_ is set before idle_ is cleared under idleMutex_. A keepIdle that takes the lock first
  // has its channel cleared here, and one that takes it later sees closed_ and refuses, so no
  // channel stays idle on a closed port.
  closed_ = true;
  shutdown(socket_.get(), SHUT_RDWR);
  {
    std::lock_guard<std::mutex> guard(idleMutex_);
    idle_.clear();
  }
  wakeListener();
  unlinkSocket();
}

std::shared_ptr<ViewMapping> ListeningPort::mapView(const PortChannel& channel) {
  const struct stat& status = channel.viewStatus();
  std::lock_guard<std::mutex> guard(viewMutex_);
  // The cache key is device, inode and size. A client that sends the same memfd at the same size
  // reuses the mapping; a different file, or the same one at another size, is mapped anew.
  if (!cachedView_ || status.st_dev != viewDevice_ || status.st_ino != viewInode_ || channel.viewSize() != viewSize_) {
    std::shared_ptr<ViewMapping> view = ViewMapping::map(channel.viewFd(), channel.viewSize());
    if (!view) return nullptr;
    cachedView_ = std::move(view);
    viewDevice_ = status.st_dev;
    viewInode_ = status.st_ino;
    viewSize_ = channel.viewSize();
  }
  return cachedView_;
}

bool ListeningPort::keepIdle(std::shared_ptr<PortChannel> channel) {
  std::lock_guard<std::mutex> guard(idleMutex_);
  if (closed_ || idle_.size() >= kMaxIdleChannels) return false;
  idle_.push_back(std::move(channel));
  // idleChannels reports this time to the listener.
  lastIdle_ = std::chrono::steady_clock::now();
  wakeListener();
  return true;
}

std::vector<std::shared_ptr<PortChannel>> ListeningPort::idleChannels(std::chrono::steady_clock::time_point& since) {
  std::lock_guard<std::mutex> guard(idleMutex_);
  since = lastIdle_;
  // A copy is returned so that the listener can scan it without the lock. It claims a channel with
  // takeIdle, which yields null once close or another caller has removed it.
  return idle_;
}

std::shared_ptr<PortChannel> ListeningPort::takeIdle(const std::shared_ptr<PortChannel>& waiting) {
  std::lock_guard<std::mutex> guard(idleMutex_);
  const auto found = std::find(idle_.begin(), idle_.end(), waiting);
  if (found == idle_.end()) return nullptr;
  idle_.erase(found);
  return waiting;
}

void ListeningPort::clearWake() {
  uint64_t count = 0;
  // Reading a non-semaphore eventfd returns its count and resets it to zero. With no count, the
  // non-blocking read fails, which is ignored.
  [[maybe_unused]] const ssize_t ignored = read(wake_.get(), &count, sizeof(count));
}

void ListeningPort::wakeListener() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(wake_.get(), &one, sizeof(one));
}

void ListeningPort::unlinkSocket() {
  if (socketPath_.empty()) return;
  ScopedOwnFileIdentity ownIdentity;
  struct stat status {};
  // Clearing the path makes the second call, from the destructor after close, return at once.
  if (stat(socketPath_.c_str(), &status) == 0 && status.st_ino == socketInode_) unlink(socketPath_.c_str());
  socketPath_.clear();
}

}  // namespace sys::posix
