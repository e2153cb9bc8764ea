/*
 * Serves one client's socket. takeConnectionRequest checks the first message and its memfd and
 * decides whether the socket becomes a kept channel. A kept channel maps its view with its mailbox
 * through mapOwnView, while a single connection may use ListeningPort::mapView; setView then drops
 * the memfd. replyOnSocket sends the first reply, with two eventfd bells when the channel is kept,
 * and later exchanges use takeBellRing and ringReplyBell.
 */
#include "sys/posix/PortChannel.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "sys/posix/PortProtocol.h"

namespace sys::posix {

namespace protocol = port_protocol;

ViewMapping::~ViewMapping() { munmap(base_, size_); }

std::shared_ptr<ViewMapping> ViewMapping::map(int memfd, size_t size) {
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  return base == MAP_FAILED ? nullptr : std::make_shared<ViewMapping>(base, size);
}

bool PortChannel::takeConnectionRequest(PortMessage& received) {
  // A zero wait is used because the request has already arrived.
  protocol::ReceivedMessage request = protocol::receiveMessage(socket_.get(), received, std::chrono::milliseconds(0));
  if (!request.whole() || request.passed.size() > 1) return false;
  // A message without a descriptor leaves a single connection with no view.
  kept_ = protocol::getField16(received, protocol::kType) == protocol::kChannelType;
  if (request.passed.empty()) {
    kept_ = false;
    return true;
  }
  viewFd_ = std::move(request.passed.front());
  // A descriptor that cannot carry seals makes F_GET_SEALS fail, and it is rejected just as an
  // unsealed file is.
  const int seals = fcntl(viewFd_.get(), F_GET_SEALS);
  if (fstat(viewFd_.get(), &viewStatus_) != 0 || !S_ISREG(viewStatus_.st_mode) || seals < 0 ||
      !(seals & F_SEAL_SHRINK)) {
    return false;
  }
  const uint32_t claimed = protocol::getField32(received, protocol::kClientViewSize);
  // For example, a claim of 8192 bytes against a 4096-byte file gives a viewSize_ of 4096, and the
  // channel is not kept because the claim differs.
  const uint64_t available = std::min<uint64_t>(static_cast<uint64_t>(viewStatus_.st_size), protocol::kMaxViewSize);
  viewSize_ = static_cast<uint32_t>(std::min<uint64_t>(claimed, available));
  // A channel needs its mailbox after the view it claims.
  kept_ = kept_ && claimed == viewSize_ && claimed > 0 &&
          PortMailbox::mappedSize(claimed) <= static_cast<uint64_t>(viewStatus_.st_size);
  return true;
}

bool PortChannel::takeBellRing() {
  uint64_t rings = 0;
  // The read returns the count and resets it. A count of 2 means two rings, and an empty bell
  // fails the non-blocking read; both give false.
  return read(requestBell_.get(), &rings, sizeof(rings)) == sizeof(rings) && rings == 1;
}

std::shared_ptr<ViewMapping> PortChannel::mapOwnView() {
  // The mapped size covers the view and the mailbox, which takeConnectionRequest checked against
  // the file size before keeping the channel.
  return ViewMapping::map(viewFd_.get(), PortMailbox::mappedSize(viewSize_));
}

void PortChannel::setView(std::shared_ptr<ViewMapping> view) {
  view_ = std::move(view);
  viewFd_.reset();  // the mapping keeps the memory
}

bool PortChannel::replyOnSocket(const PortMessage& message) {
  const bool sendingBells = kept_ && view_ && makeBells();
  const bool sent = sendingBells ? protocol::sendMessage(socket_.get(), message, {requestBell_.get(), replyBell_.get()})
                                 : protocol::sendMessage(socket_.get(), message, {});
  // A channel whose bells were not sent is no longer kept, so it ends after this reply.
  kept_ = sendingBells;
  return sent;
}

bool PortChannel::ringReplyBell() {
  const uint64_t one = 1;
  return write(replyBell_.get(), &one, sizeof(one)) == sizeof(one);
}

void PortChannel::shutDown() { shutdown(socket_.get(), SHUT_RDWR); }

bool PortChannel::makeBells() {
  // Bells already made are reused.
  if (!requestBell_.valid()) requestBell_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!replyBell_.valid()) replyBell_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return requestBell_.valid() && replyBell_.valid();
}

}  // namespace sys::posix
