#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "sys/Ports.h"
#include "sys/posix/PortMailbox.h"
#include "sys/posix/UniqueFd.h"

namespace sys::posix {

// A shared mapping of a client's view.
class ViewMapping {
 public:
  ViewMapping(void* base, size_t size) : base_(base), size_(size) {}
  ~ViewMapping();
  ViewMapping(const ViewMapping&) = delete;
  ViewMapping& operator=(const ViewMapping&) = delete;

  // The mapping of `size` bytes of `memfd`; null when it cannot be made.
  static std::shared_ptr<ViewMapping> map(int memfd, size_t size);
  uint8_t* base() const { return static_cast<uint8_t*>(base_); }

 private:
  void* base_;
  size_t size_;
};

// One client's socket on a port: a single connection, or a channel that
// carries one connection after another through its mailbox (PortProtocol.h).
class PortChannel {
 public:
  explicit PortChannel(UniqueFd socket, uint32_t pid) : socket_(std::move(socket)), pid_(pid) {}

  // Takes the client's connection request, which is there: one port message
  // with at most one descriptor, a memfd sealed against shrinking, so that
  // the mapping can never lose pages under the service. False for one that
  // brings more (every descriptor received but the view kept is closed). A
  // client without a view is served too: every request will fail.
  bool takeConnectionRequest(PortMessage& received);
  // A rung request bell: true when it was rung once, one connection request;
  // a bell rung more often breaks the rules (the client asked again before
  // its connection was done).
  bool takeBellRing();

  // Maps the view once, for the channel's life: a channel's own, with its
  // mailbox. Null when it cannot be mapped.
  std::shared_ptr<ViewMapping> mapOwnView();
  // The view's memfd, until it is mapped, and what it is.
  int viewFd() const { return viewFd_.get(); }
  const struct stat& viewStatus() const { return viewStatus_; }
  void setView(std::shared_ptr<ViewMapping> view);
  const std::shared_ptr<ViewMapping>& view() const { return view_; }
  uint32_t viewSize() const { return viewSize_; }
  PortMailbox mailbox() const { return PortMailbox(view_->base(), viewSize_); }

  // Replies on the socket; a channel's first reply brings its bells, and one
  // whose bells cannot be made ends after this reply.
  bool replyOnSocket(const PortMessage& message);
  // Wakes the client that waits in the mailbox for its reply.
  bool ringReplyBell();
  // Ends the client's socket; wakes a thread waiting on it.
  void shutDown();

  int socket() const { return socket_.get(); }
  int requestBell() const { return requestBell_.get(); }
  uint32_t pid() const { return pid_; }
  // A channel, kept open between connections.
  bool kept() const { return kept_; }

 private:
  bool makeBells();

  UniqueFd socket_;
  uint32_t pid_;
  bool kept_ = false;
  UniqueFd viewFd_;
  struct stat viewStatus_ {};
  uint32_t viewSize_ = 0;
  std::shared_ptr<ViewMapping> view_;  // with the mailbox, when kept
  // A channel's bells, sent to the client with its first reply.
  UniqueFd requestBell_;
  UniqueFd replyBell_;
};

}  // namespace sys::posix
