/*
 * Builds the runtime-directory paths of interface sockets and identity files, and checks and
 * carries the framing of control messages. requestRefusal and replyHolds copy the fixed 16-byte
 * header out of the received bytes, then compare its sizes with the length the message reported,
 * so truncated or padded messages fail. sendFor and receiveFrom wrap sendmsg and recvmsg around
 * one SCM_CREDENTIALS entry holding the requester's uid and gid.
 */
#include "sys/posix/DeviceProtocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/WideString.h"
#include "sys/posix/PortProtocol.h"

namespace sys::posix::device_protocol {

std::string interfaceClassDirectory(const Guid& interfaceClass) {
  return port_protocol::runtimeDirectory() + "/" + interfaceClassSubdirectory(interfaceClass);
}

std::string interfaceClassSubdirectory(const Guid& interfaceClass) {
  return "interfaces/" + wide::toUtf8(interfaceClass.toString());
}

const char* requestRefusal(std::span<const uint8_t> received, size_t size, ControlRequestHeader& header) {
  // Both lengths are checked before the memcpy, so the copy never reads past what arrived.
  if (size < sizeof(header) || received.size() < sizeof(header)) return "it is shorter than a request header";
  std::memcpy(&header, received.data(), sizeof(header));
  if (header.magic != kRequestMagic) return "its magic is wrong";
  // Capping the sizes first keeps sizeof(header) + inputSize small in the next check.
  if (header.inputSize > kMaxPayload || header.outputSize > kMaxPayload) {
    return "its input or output size is larger than a request may carry";
  }
  // With an inputSize of 10, only a message of exactly 26 bytes passes.
  if (size != sizeof(header) + header.inputSize || received.size() < size) {
    return "its length does not match its input size";
  }
  return nullptr;
}

// With room for 8 output bytes, a reply claiming 4 must be exactly 20 bytes long; one claiming 9
// fails.
bool replyHolds(std::span<const uint8_t> received, size_t size, uint32_t outputSize, ControlReplyHeader& header) {
  if (size < sizeof(header) || received.size() < sizeof(header)) return false;
  std::memcpy(&header, received.data(), sizeof(header));
  return header.magic == kReplyMagic && header.bytesReturned <= outputSize &&
         size == sizeof(header) + header.bytesReturned && received.size() >= size;
}

ssize_t sendFor(int fd, const std::vector<uint8_t>& message, const std::optional<Requester>& requester, int flags) {
  iovec data{const_cast<uint8_t*>(message.data()), message.size()};
  // Zeroed, sized for one ucred, and attached only when a requester is given; the pid is always
  // the sender's own.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  if (requester) {
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* entry = CMSG_FIRSTHDR(&header);
    entry->cmsg_level = SOL_SOCKET;
    entry->cmsg_type = SCM_CREDENTIALS;
    entry->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred credentials{getpid(), requester->uid, requester->gid};
    std::memcpy(CMSG_DATA(entry), &credentials, sizeof(credentials));
  }
  return sendmsg(fd, &header, flags);
}

ssize_t receiveFrom(int fd, std::span<uint8_t> buffer, int flags, Requester& requester) {
  iovec data{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  // MSG_CMSG_CLOEXEC marks any descriptors that arrive in the message close-on-exec.
  const ssize_t size = recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
  // Reset before the scan, so a message without credentials yields uid 0 and gid 0. When several
  // entries match, the last one wins, and entries of another length are skipped.
  requester = {0, 0};
  for (cmsghdr* entry = CMSG_FIRSTHDR(&message); size >= 0 && entry; entry = CMSG_NXTHDR(&message, entry)) {
    if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_CREDENTIALS &&
        entry->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(entry), sizeof(credentials));
      requester = {credentials.uid, credentials.gid};
    }
  }
  return size;
}

std::string identityFile(const std::string& blockDeviceName) {
  return port_protocol::runtimeDirectory() + "/" + kIdentityDirectory + "/" + blockDeviceName;
}

}  // namespace sys::posix::device_protocol
