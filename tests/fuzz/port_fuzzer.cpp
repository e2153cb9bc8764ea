// The sector port as the service receives it from a driver that may be
// faulty or hostile: the port thread serves a raw image in this process, and
// each input is one client over a real socket. The input chooses the
// client's view (its size, the memfd's size, its seal, how many times it is
// passed), the connection request's and the first request's bytes, and
// then requests posted through the mailbox with their bells. The client
// waits a bounded time for each answer; the service must answer, refuse or
// end the connection within it, and no reply may claim more than was asked.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "common/WideString.h"
#include "disk/VirtualImageManager.h"
#include "FuzzImage.h"
#include "FuzzWorkDirectory.h"
#include "lpc/LpcDiskMessage.h"
#include "lpc/LpcThread.h"
#include "sys/posix/PortMailbox.h"
#include "sys/posix/PortProtocol.h"
#include "sys/posix/UniqueFd.h"

using sys::posix::PortMailbox;
using sys::posix::UniqueFd;
namespace protocol = sys::posix::port_protocol;

namespace {

// Far beyond any answer of a healthy service on a 256 KiB image.
constexpr int kAnswerWaitMs = 8000;
constexpr size_t kMessageSize = sys::PortMessage::kSize;

// The service's port thread over a raw image, started once.
void startService() {
  static const bool started = [] {
    const std::string directory = fuzzWorkDirectory();
    setenv("VKBVD_RUNTIME_DIR", (directory + "/run").c_str(), 1);
    std::vector<uint8_t> image(256 * 1024);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::string path = directory + "/volume.img";
    if (!writeFuzzFile(path, image.data(), image.size())) std::abort();
    VirtualImageManager::init();
    uint64_t diskSize = 0;
    uint32_t block = 512;
    if (VirtualImageManager::openImage(wide::fromUtf8(path).c_str(), u"", diskSize, block, nullptr) != 0) std::abort();
    static LpcThread thread;
    return thread.start(nullptr);
  }();
  if (!started) std::abort();
}

// Waits for `fd` to be readable; aborts (a finding) when the service lets
// the client wait past the bound.
void awaitAnswer(int fd, int otherFd = -1) {
  pollfd entries[2] = {{fd, POLLIN, 0}, {otherFd, POLLIN, 0}};
  if (poll(entries, otherFd >= 0 ? 2 : 1, kAnswerWaitMs) == 0) std::abort();
}

void checkReply(const std::vector<uint8_t>& request, const uint8_t* reply) {
  LpcDiskMessage asked;
  LpcDiskMessage answered;
  std::memcpy(asked.message().bytes.data(), request.data(), std::min(request.size(), kMessageSize));
  std::memcpy(answered.message().bytes.data(), reply, kMessageSize);
  const uint8_t op = asked.op();
  if ((op == LpcDiskMessage::LPC_OP_READ || op == LpcDiskMessage::LPC_OP_WRITE) &&
      answered.result() > asked.length()) {
    std::abort();
  }
}

bool sendWithView(int socketFd, const std::vector<uint8_t>& bytes, int viewFd, size_t passed) {
  iovec data{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  if (passed > 0) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(passed * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(passed * sizeof(int));
    for (size_t i = 0; i < passed; ++i) std::memcpy(CMSG_DATA(c) + i * sizeof(int), &viewFd, sizeof(viewFd));
  }
  return sendmsg(socketFd, &header, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The first reply, with the bells a channel's brings; false when the
// connection ended unanswered.
bool receiveFirstReply(int socketFd, uint8_t* reply, UniqueFd& requestBell, UniqueFd& replyBell) {
  awaitAnswer(socketFd);
  iovec data{reply, kMessageSize};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  const ssize_t size = recvmsg(socketFd, &header, MSG_CMSG_CLOEXEC);
  const cmsghdr* c = CMSG_FIRSTHDR(&header);
  if (c && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(2 * sizeof(int))) {
    int bells[2];
    std::memcpy(bells, CMSG_DATA(c), sizeof(bells));
    requestBell = UniqueFd(bells[0]);
    replyBell = UniqueFd(bells[1]);
  }
  return size == static_cast<ssize_t>(kMessageSize);
}

// Requests through the mailbox until the input ends or the service ends the channel.
void postRequests(FuzzedDataProvider& input, int socketFd, uint8_t* view, uint32_t viewSize, int requestBell,
                  int replyBell) {
  PortMailbox mailbox(view, viewSize);
  for (uint32_t sequence = 1; input.remaining_bytes() > 0 && sequence <= 8; ++sequence) {
    std::vector<uint8_t> request = input.ConsumeBytes<uint8_t>(kMessageSize);
    request.resize(kMessageSize);
    sys::PortMessage message;
    std::memcpy(message.bytes.data(), request.data(), kMessageSize);
    mailbox.postRequest(message, sequence);
    const uint64_t rings = input.ConsumeIntegralInRange<uint64_t>(1, 3);
    if (write(requestBell, &rings, sizeof(rings)) != sizeof(rings)) return;
    for (;;) {
      if (mailbox.hasReplyTo(sequence)) {
        sys::PortMessage reply;
        mailbox.copyReply(reply);
        checkReply(request, reply.bytes.data());
        break;
      }
      awaitAnswer(replyBell, socketFd);
      uint64_t rung = 0;
      pollfd bell{replyBell, POLLIN, 0};
      if (poll(&bell, 1, 0) > 0 && read(replyBell, &rung, sizeof(rung)) != sizeof(rung)) return;
      pollfd end{socketFd, POLLIN, 0};
      if (poll(&end, 1, 0) > 0 && !mailbox.hasReplyTo(sequence)) return;  // the channel ended
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  startService();
  FuzzedDataProvider input(data, size);
  const auto flags = input.ConsumeIntegral<uint8_t>();
  const bool channel = flags & 1;
  const bool sealed = (flags & 2) == 0;
  const bool wellFormed = (flags & 4) == 0;
  const size_t passed = (flags >> 3) & 3;
  const uint32_t viewSize = input.ConsumeIntegralInRange<uint32_t>(0, 3u << 20);
  const int64_t memfdSlack = input.ConsumeIntegralInRange<int64_t>(-8192, 8192);

  std::vector<uint8_t> connectionRequest = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 64));
  if (wellFormed) {
    connectionRequest.resize(kMessageSize);
    protocol::putField32(*reinterpret_cast<sys::PortMessage*>(connectionRequest.data()), protocol::kClientViewSize,
                         viewSize);
    protocol::putField16(*reinterpret_cast<sys::PortMessage*>(connectionRequest.data()), protocol::kType,
                         channel ? protocol::kChannelType : protocol::kConnectionRequestType);
  }
  std::vector<uint8_t> request = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 64));

  const uint64_t withMailbox = channel ? PortMailbox::mappedSize(viewSize) : viewSize;
  const int64_t memfdSize = std::max<int64_t>(0, static_cast<int64_t>(withMailbox) + memfdSlack);
  const UniqueFd viewFd(memfd_create("fuzz-view", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!viewFd.valid() || ftruncate(viewFd.get(), memfdSize) != 0) return 0;
  if (sealed && fcntl(viewFd.get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) return 0;

  const UniqueFd socketFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = protocol::socketPath(LpcDiskMessage::kPortName);
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::abort();
  if (!sendWithView(socketFd.get(), connectionRequest, viewFd.get(), passed)) return 0;
  if (request.empty() || send(socketFd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return 0;

  uint8_t reply[kMessageSize];
  UniqueFd requestBell;
  UniqueFd replyBell;
  if (!receiveFirstReply(socketFd.get(), reply, requestBell, replyBell)) return 0;
  checkReply(request, reply);
  if (!requestBell.valid() || !replyBell.valid() || memfdSize < static_cast<int64_t>(withMailbox)) return 0;
  void* mapped = mmap(nullptr, withMailbox, PROT_READ | PROT_WRITE, MAP_SHARED, viewFd.get(), 0);
  if (mapped == MAP_FAILED) return 0;
  postRequests(input, socketFd.get(), static_cast<uint8_t*>(mapped), viewSize, requestBell.get(), replyBell.get());
  munmap(mapped, withMailbox);
  return 0;
}
