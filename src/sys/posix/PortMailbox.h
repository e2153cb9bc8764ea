#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sys/Ports.h"

namespace sys::posix {

// The mailbox of a port channel (see PortProtocol.h), shared by the service
// and its client: a page of the client's memfd at the first page border after
// the view the client claims. The request at its start, the reply after it,
// then the request's sequence number (the client's) and the sequence number
// of the request last replied to (the service's, written after the reply), by
// which a client that waits without sleeping sees its reply come. Each side
// writes its message before its sequence number (release) and reads the
// other's after it (acquire).
class PortMailbox {
 public:
  static constexpr uint32_t kSize = 4096;
  static constexpr size_t kRequest = 0;
  static constexpr size_t kReply = 64;
  static constexpr size_t kRequestSequence = 128;
  static constexpr size_t kReplySequence = 132;

  // Where the mailbox lies in the memfd of a view of `viewSize` bytes.
  static constexpr uint64_t offsetAfter(uint32_t viewSize) {
    return (static_cast<uint64_t>(viewSize) + kSize - 1) / kSize * kSize;
  }
  // The memfd's size that a view of `viewSize` bytes with its mailbox needs.
  static constexpr uint64_t mappedSize(uint32_t viewSize) { return offsetAfter(viewSize) + kSize; }

  // The mailbox of the view mapped at `view`.
  PortMailbox(uint8_t* view, uint32_t viewSize) : base_(view + offsetAfter(viewSize)) {}

  // The client's side: posts a request, then looks for its reply.
  void postRequest(const PortMessage& request, uint32_t sequence);
  bool hasReplyTo(uint32_t sequence) const;
  void copyReply(PortMessage& reply) const;

  // The service's side: the request is copied out once, with its sequence
  // number (the client may change the mailbox at any time); the reply is
  // posted under the same number.
  uint32_t copyRequest(PortMessage& request) const;
  void postReply(const PortMessage& reply, uint32_t sequence);

 private:
  std::atomic_ref<uint32_t> word(size_t at) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + at));
  }

  uint8_t* base_;
};

}  // namespace sys::posix
