/*
 * Moves port messages through a channel's shared mailbox page. Each side copies its message in,
 * then stores its sequence number with release order. A reader that loads that number with acquire
 * order also sees the message written before it.
 */
#include "sys/posix/PortMailbox.h"

#include <cstring>

namespace sys::posix {

void PortMailbox::postRequest(const PortMessage& request, uint32_t sequence) {
  std::memcpy(base_ + kRequest, request.bytes.data(), PortMessage::kSize);
  word(kRequestSequence).store(sequence, std::memory_order_release);
}

bool PortMailbox::hasReplyTo(uint32_t sequence) const {
  return word(kReplySequence).load(std::memory_order_acquire) == sequence;
}

void PortMailbox::copyReply(PortMessage& reply) const {
  std::memcpy(reply.bytes.data(), base_ + kReply, PortMessage::kSize);
}

uint32_t PortMailbox::copyRequest(PortMessage& request) const {
  // Loaded before the copy, so the bytes copied are at least as new as the request this number
  // belongs to.
  const uint32_t sequence = word(kRequestSequence).load(std::memory_order_acquire);
  std::memcpy(request.bytes.data(), base_ + kRequest, PortMessage::kSize);
  return sequence;
}

void PortMailbox::postReply(const PortMessage& reply, uint32_t sequence) {
  std::memcpy(base_ + kReply, reply.bytes.data(), PortMessage::kSize);
  word(kReplySequence).store(sequence, std::memory_order_release);
}

}  // namespace sys::posix
