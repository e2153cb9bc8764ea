#include "sys/posix/PortConnection.h"

#include <cerrno>

#include "common/NtStatus.h"
#include "sys/posix/ListeningPort.h"
#include "sys/posix/PortChannel.h"
#include "sys/posix/PortProtocol.h"

namespace sys::posix {

namespace protocol = port_protocol;

namespace {

// A client sends its request together with its connection request; one that
// has not come by then is given up.
constexpr std::chrono::milliseconds kRequestWait(10000);

// The header of a received request as the system's port gives it.
void completeHeader(PortMessage& message) {
  protocol::putField16(message, protocol::kDataLength, PortMessage::kSize - PortMessage::kHeaderSize);
  protocol::putField16(message, protocol::kTotalLength, PortMessage::kSize);
  protocol::putField16(message, protocol::kType, protocol::kRequestType);
}

}  // namespace

int32_t PortConnection::receive(PortMessage& message) {
  if (closed_) return NtStatus::PortDisconnected;
  return viaMailbox_ ? receiveFromMailbox(message) : receiveOnSocket(message);
}

int32_t PortConnection::receiveOnSocket(PortMessage& message) {
  PortMessage received;
  const protocol::ReceivedMessage request = protocol::receiveMessage(channel_->socket(), received, kRequestWait);
  if (request.size < 0 && !closed_ && errno == ETIMEDOUT) return NtStatus::IoTimeout;
  if (request.size <= 0 || closed_) return NtStatus::PortDisconnected;
  const bool withinRules =
      !channel_->kept() || (request.passed.empty() && !request.descriptorsCut &&
                            protocol::getField16(received, protocol::kType) == protocol::kRequestType);
  if (request.size != static_cast<ssize_t>(PortMessage::kSize) || !withinRules) {
    broken_ = true;
    return NtStatus::InvalidParameter;
  }
  message = received;
  completeHeader(message);
  return NtStatus::Success;
}

// The request is copied out of the mailbox once, then checked: the client
// may change the mailbox at any time.
int32_t PortConnection::receiveFromMailbox(PortMessage& message) {
  PortMessage received;
  sequence_ = channel_->mailbox().copyRequest(received);
  if (protocol::getField16(received, protocol::kType) != protocol::kRequestType) {
    broken_ = true;
    return NtStatus::InvalidParameter;
  }
  message = received;
  completeHeader(message);
  return NtStatus::Success;
}

bool PortConnection::reply(const PortMessage& message) {
  bool sent;
  if (viaMailbox_) {
    channel_->mailbox().postReply(message, sequence_);
    sent = channel_->ringReplyBell();
  } else {
    sent = channel_->replyOnSocket(message);
  }
  if (sent) replied_ = true;
  return sent;
}

void PortConnection::close() {
  closed_ = true;
  const std::shared_ptr<ListeningPort> port = port_.lock();
  const bool kept = channel_->kept() && replied_ && !broken_ && port && port->keepIdle(channel_);
  if (!kept) channel_->shutDown();  // wakes a thread waiting on it
}

}  // namespace sys::posix
