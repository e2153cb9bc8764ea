/*
 * Carries port messages over Unix SOCK_SEQPACKET sockets. It derives the runtime directory and a
 * port's socket path, and sends one message with at most kMostPassed descriptors. It receives
 * without blocking first, waiting by poll only when nothing is queued. Received descriptors are
 * taken over at once, and header fields are read and written little-endian at fixed offsets.
 */
#include "sys/posix/PortProtocol.h"

#include <poll.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/LittleEndian.h"
#include "common/WideString.h"

namespace sys::posix::port_protocol {

namespace {

// Both control buffers hold this many descriptors. sendMessage refuses more, and on receipt any
// beyond it show as descriptorsCut.
constexpr size_t kMostPassed = 2;

// Takes ownership of every descriptor a received message brought, however
// many and in however many control messages. A truncated control message
// still brings those that fit.
std::vector<UniqueFd> takePassedDescriptors(msghdr& header) {
  std::vector<UniqueFd> passed;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
    // Counts the ints after this control message's header. With a 16-byte cmsghdr on 64-bit Linux,
    // CMSG_LEN(0) is 16, so a cmsg_len of 24 brings two descriptors.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(fd));
      passed.emplace_back(fd);
    }
  }
  return passed;
}

// Takes one message if one is there. A non-blocking receive looks at the
// queue before it looks at the connection's end, so a message that arrives
// together with the end can be reported as the end alone: after an end the
// queue is looked at once more, and then it is final.
ssize_t receiveNow(int socket, msghdr& header) {
  // With MSG_TRUNC the result is the message's real length, so an oversized one shows as larger
  // than the buffer. MSG_CMSG_CLOEXEC marks passed descriptors close-on-exec as they arrive.
  constexpr int kFlags = MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC;
  const ssize_t size = recvmsg(socket, &header, kFlags);
  return size == 0 ? recvmsg(socket, &header, kFlags) : size;
}

bool waitReadable(int socket, std::chrono::milliseconds timeout) {
  pollfd entry{socket, POLLIN, 0};
  int ready;
  do {
    // A retry after EINTR starts the full timeout again.
    ready = poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // poll sets no errno on a time-out, so ETIMEDOUT is set here for the caller.
  if (ready == 0) errno = ETIMEDOUT;
  return ready > 0;
}

}  // namespace

std::string runtimeDirectory() {
  const char* configured = std::getenv("VKBVD_RUNTIME_DIR");
  // An unset or empty variable falls back to the default.
  return configured && *configured ? configured : "/run/vkbvd";
}

PrivateDirectory openRuntimeDirectory(PrivateDirectory::Missing missing) {
  return PrivateDirectory(runtimeDirectory(), PrivateDirectory::Readers::OwnerOnly, missing);
}

std::string socketPath(const std::u16string& portName) {
  std::u16string name(portName);
  while (!name.empty() && name.front() == u'\\') name.erase(name.begin());
  for (char16_t& c : name) {
    // Inner backslashes become dots. Any character outside letters, digits, dot, underscore and
    // hyphen rejects the name, so no slash reaches the path.
    if (c == u'\\') c = u'.';
    const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
                       c == u'_' || c == u'-';
    if (!plain) return {};
  }
  // A leading dot is refused, which also rules out "." and "..".
  if (name.empty() || name.front() == u'.') return {};
  const std::string path = runtimeDirectory() + "/" + wide::toUtf8(name);
  // The path must fit sun_path with its terminating NUL.
  return path.size() < sizeof(sockaddr_un::sun_path) ? path : std::string();
}

bool sendMessage(int socket, const PortMessage& message, std::initializer_list<int> descriptors) {
  if (descriptors.size() > kMostPassed) return false;
  iovec data{const_cast<uint8_t*>(message.bytes.data()), message.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(kMostPassed * sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  if (descriptors.size() > 0) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(descriptors.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), descriptors.begin(), descriptors.size() * sizeof(int));
  }
  // MSG_NOSIGNAL makes a closed peer an EPIPE failure rather than SIGPIPE.
  return sendmsg(socket, &header, MSG_NOSIGNAL) == static_cast<ssize_t>(message.bytes.size());
}

ReceivedMessage receiveMessage(int socket, PortMessage& message, std::chrono::milliseconds timeout) {
  iovec data{message.bytes.data(), message.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(kMostPassed * sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ReceivedMessage received;
  received.size = receiveNow(socket, header);
  // Only an empty queue leads to the wait; any other error returns at once with its errno.
  if (received.size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    received.size = waitReadable(socket, timeout) ? receiveNow(socket, header) : -1;
  }
  if (received.size < 0) return received;
  // Descriptors are taken even from a truncated message, so they are owned and closed whatever the
  // caller decides.
  received.passed = takePassedDescriptors(header);
  received.descriptorsCut = (header.msg_flags & MSG_CTRUNC) != 0;
  return received;
}

uint16_t getField16(const PortMessage& message, size_t at) {
  return static_cast<uint16_t>(readLittleEndian(message.bytes.data() + at, 2));
}

uint32_t getField32(const PortMessage& message, size_t at) {
  return static_cast<uint32_t>(readLittleEndian(message.bytes.data() + at, 4));
}

void putField32(PortMessage& message, size_t at, uint32_t value) {
  writeLittleEndian(message.bytes.data() + at, 4, value);
}

void putField16(PortMessage& message, size_t at, uint16_t value) {
  writeLittleEndian(message.bytes.data() + at, 2, value);
}

}  // namespace sys::posix::port_protocol
