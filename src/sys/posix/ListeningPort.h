#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sys/posix/ClientAdmission.h"
#include "sys/posix/SpinPolicy.h"
#include "sys/posix/UniqueFd.h"

namespace sys::posix {

class PortChannel;
class ViewMapping;

// A named port that listens: its socket file in the runtime directory, its
// channels between connections, what wakes its listener, and its new clients.
class ListeningPort {
 public:
  // Channels kept open between connections; a channel beyond them ends
  // after its reply, as a single connection does.
  static constexpr size_t kMaxIdleChannels = 16;

  // Binds the socket of `path`, taking over a socket file that nobody
  // listens on any more. An NTSTATUS.
  static int32_t create(const std::string& path, uint32_t driverUid, std::shared_ptr<ListeningPort>& port);
  ListeningPort(UniqueFd socket, std::string path, ino_t inode, uint32_t driverUid);
  ~ListeningPort();
  ListeningPort(const ListeningPort&) = delete;
  ListeningPort& operator=(const ListeningPort&) = delete;

  int socket() const { return socket_.get(); }
  int wakeFd() const { return wake_.get(); }
  bool closed() const { return closed_; }
  // Ends the port: the name is free again at once, its idle channels end,
  // and its listener wakes.
  void close();

  // The mapping of a single connection's view, reused while clients keep
  // sending the same one.
  std::shared_ptr<ViewMapping> mapView(const PortChannel& channel);

  // Takes `channel` back to listen on; false when the port is closed or keeps enough.
  bool keepIdle(std::shared_ptr<PortChannel> channel);
  // The channels that wait for their next connection, and when one last came back.
  std::vector<std::shared_ptr<PortChannel>> idleChannels(std::chrono::steady_clock::time_point& since);
  // Takes `waiting` off the idle list; null when it is no longer there.
  std::shared_ptr<PortChannel> takeIdle(const std::shared_ptr<PortChannel>& waiting);
  // Clears what woke the listener.
  void clearWake();

  // For up to 100 µs after a channel came back, the listener may wait for
  // the next request awake (the policy is the listener's alone).
  SpinPolicy& requestSpin() { return requestSpin_; }
  // The listener's alone.
  ClientAdmission& admission() { return admission_; }

 private:
  void wakeListener();
  void unlinkSocket();

  UniqueFd socket_;
  std::string socketPath_;
  ino_t socketInode_;
  std::atomic<bool> closed_{false};
  UniqueFd wake_;

  std::mutex viewMutex_;
  std::shared_ptr<ViewMapping> cachedView_;
  dev_t viewDevice_ = 0;
  ino_t viewInode_ = 0;
  uint32_t viewSize_ = 0;

  std::mutex idleMutex_;
  std::vector<std::shared_ptr<PortChannel>> idle_;
  std::chrono::steady_clock::time_point lastIdle_;

  SpinPolicy requestSpin_{std::chrono::microseconds(100)};
  ClientAdmission admission_;
};

}  // namespace sys::posix
