/*
 * Tests LpcServer, which takes disk read and write requests over a port, running over FakePorts
 * and a FakeDiskImage supplied by ScopedFakeImageFactory. The calls go in a fixed order: create()
 * makes the named port, lpc_listen() waits for one connection and accepts it, handle_request()
 * receives one LpcDiskMessage, serves it through VirtualImageManager's open image and sends the
 * reply, and closeCommPort() ends the connection. Data moves through the connection's view: a read
 * fills its first kWindow bytes, and a write is taken from the bytes that start at kWindow.
 * Failures show in return values, in reply statuses and in the text of lastError().
 */
#include "lpc/LpcServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/WideString.h"
#include "device/TimerTask.h"
#include "fakes/FakeDiskImage.h"
#include "fakes/FakePorts.h"
#include "sys/ScopedFake.h"

namespace {

// The size of each window; a view of 2 * kWindow holds the read window and then the write window.
constexpr uint32_t kWindow = LpcDiskMessage::kWindowSize;

// A server on fake ports over a fake 1 MiB image.
class LpcServerTest : public ::testing::Test {
 protected:
  LpcServerTest() : portsFake_(ports_), factory_(&image_) {
    image_.data.resize(1048576);
    // A repeating pattern 0..250 in the image; the view is filled with 0xEE, so any byte a request
    // must not touch can be checked afterwards.
    for (size_t i = 0; i < image_.data.size(); ++i) image_.data[i] = static_cast<uint8_t>(i % 251);
    view_.assign(2 * kWindow, 0xEE);
  }

  void openImage() {
    uint64_t size = 0;
    uint32_t block = 512;
    // Opened through the fake factory, so the image VirtualImageManager serves is image_; the size
    // it reports is kept in diskSize_.
    ASSERT_EQ(VirtualImageManager::openImage(u"vol.img", u"", size, block, nullptr), 0);
    diskSize_ = size;
  }

  // One connection with one request; the reply the server sent.
  LpcDiskMessage serve(const LpcDiskMessage& request, std::vector<uint8_t>* view) {
    FakePorts::Connection connection;
    connection.view = view;
    connection.request = request;
    // One full cycle: the fake is given the connection, the server accepts it and serves exactly
    // one request, and the connection is closed so that the next serve() can connect again.
    ports_.connect(connection);
    // On failure, the server's lastError text is printed to show why.
    EXPECT_EQ(server_.lpc_listen(), LpcServer::Connected) << wide::toUtf8(server_.lastError());
    EXPECT_TRUE(server_.handle_request());
    server_.closeCommPort();
    return ports_.replies.back();
  }
  LpcDiskMessage serve(const LpcDiskMessage& request) { return serve(request, &view_); }

  FakePorts ports_;
  sys::ScopedFake<sys::Ports> portsFake_;
  FakeDiskImage image_;
  ScopedFakeImageFactory factory_;
  LpcServer server_;
  std::vector<uint8_t> view_;
  uint64_t diskSize_ = 0;
};

}  // namespace

TEST_F(LpcServerTest, CreatesTheNamedPortOnce) {
  ASSERT_TRUE(server_.create());
  EXPECT_TRUE(server_.lastError().empty());
  // The fake records the name and the maximum message length passed by each create().
  EXPECT_EQ(ports_.createdNames.back(), u"\\BaseNamedObjects\\vkvdport32");
  EXPECT_EQ(ports_.maxMessageLengths.back(), 58u);
  // A second create() fails while the port exists; after closePort() the port can be made again.
  EXPECT_FALSE(server_.create());
  EXPECT_EQ(server_.lastError(), u"LpcServer::create already created");
  server_.closePort();
  EXPECT_TRUE(server_.create()) << "a closed port can be made anew";
}

TEST_F(LpcServerTest, CreateAndListenFailures) {
  // With create() failed there is no port handle, so lpc_listen() returns PortGone and does not
  // wait.
  ports_.createStatus = NtStatus::ObjectNameCollision;
  EXPECT_FALSE(server_.create());
  EXPECT_EQ(server_.lastError(), u"LpcServer::create NtCreatePort fail");
  EXPECT_EQ(server_.lpc_listen(), LpcServer::PortGone);
  EXPECT_EQ(server_.lastError(), u"LpcServer::lpc_listen fail port_handle is NULL");

  ports_.createStatus = NtStatus::Success;
  ASSERT_TRUE(server_.create());
  ports_.listenStatus = NtStatus::PortDisconnected;
  EXPECT_EQ(server_.lpc_listen(), LpcServer::PortGone);
  EXPECT_EQ(server_.lastError(), u"LpcServer::lpc_listen fail NtListenPort");
}

TEST_F(LpcServerTest, RefusesConnectionsWhileNoImageIsOpen) {
  ASSERT_TRUE(server_.create());
  // The counter is cleared first, so the value of 1 checked below can only come from this
  // lpc_listen().
  TimerTask::clearLpcConnectPending();
  ports_.connect({&view_});
  EXPECT_EQ(server_.lpc_listen(), LpcServer::NoConnection);
  EXPECT_EQ(server_.lastError(), u"LpcServer::lpc_listen fail NtCompleteConnectPort");
  // The server decides against accepting while no image is open, and the pending count it raised
  // is not cleared.
  EXPECT_EQ(ports_.acceptDecisions, std::vector<bool>{false});
  EXPECT_EQ(TimerTask::lpcConnectPending(), 1u) << "left for the watchdog's check";
  TimerTask::clearLpcConnectPending();
}

TEST_F(LpcServerTest, AcceptFailureWhileAccepting) {
  openImage();
  ASSERT_TRUE(server_.create());
  FakePorts::Connection connection{&view_};
  // Here the server decides to accept, but the accept call itself fails with NoMemory.
  connection.acceptStatus = NtStatus::NoMemory;
  ports_.connect(connection);
  EXPECT_EQ(server_.lpc_listen(), LpcServer::NoConnection);
  EXPECT_EQ(server_.lastError(), u"LpcServer::lpc_listen fail NtAcceptConnectPort");
}

TEST_F(LpcServerTest, ReadsSectorZero) {
  openImage();
  ASSERT_TRUE(server_.create());
  // Serving a connection clears the pending count set here, as the check of 0 below shows.
  TimerTask::setLpcConnectPending();
  const LpcDiskMessage reply = serve(diskRequest(LpcDiskMessage::LPC_OP_READ, 0, 512));
  EXPECT_EQ(TimerTask::lpcConnectPending(), 0u);
  EXPECT_EQ(reply.status(), LpcDiskMessage::LPC_STATUS_OK);
  EXPECT_EQ(reply.result(), 512u);
  EXPECT_EQ(reply.message().bytes[42], 0x77);
  EXPECT_EQ(view_[510], 0x55);
  EXPECT_EQ(view_[511], 0xAA);
  // The request covers 512 bytes, so only bytes 0..511 of the view may change.
  EXPECT_EQ(view_[512], 0xEE) << "nothing past the request is touched";
}

TEST_F(LpcServerTest, ReadBeyondTheEndFails) {
  openImage();
  ASSERT_TRUE(server_.create());
  // diskSize_ is one past the last byte, so this read starts at the end; it fails and moves
  // nothing.
  const LpcDiskMessage reply = serve(diskRequest(LpcDiskMessage::LPC_OP_READ, diskSize_, 512));
  EXPECT_EQ(reply.status(), LpcDiskMessage::LPC_STATUS_FAILED);
  EXPECT_EQ(reply.result(), 0u);
}

TEST_F(LpcServerTest, WriteIsReadBack) {
  openImage();
  ASSERT_TRUE(server_.create());
  // 34 * 512 + 4096 = 21504. The write takes its 1024 bytes from the write window, which starts at
  // kWindow, and the read then puts them at the start of the view.
  const uint64_t offset = 34 * 512 + 4096;
  std::memset(view_.data() + kWindow, 0x3C, 1024);
  LpcDiskMessage reply = serve(diskRequest(LpcDiskMessage::LPC_OP_WRITE, offset, 1024));
  EXPECT_EQ(reply.status(), LpcDiskMessage::LPC_STATUS_OK);
  EXPECT_EQ(reply.result(), 1024u);
  reply = serve(diskRequest(LpcDiskMessage::LPC_OP_READ, offset, 1024));
  EXPECT_EQ(reply.result(), 1024u);
  EXPECT_EQ(std::vector<uint8_t>(view_.begin(), view_.begin() + 1024), std::vector<uint8_t>(1024, 0x3C));
}

TEST_F(LpcServerTest, UnknownOpIsAnsweredUnchanged) {
  openImage();
  ASSERT_TRUE(server_.create());
  // Op 5 is neither a read nor a write. Its reply repeats every byte of the request, including
  // status 9, and the image is never read.
  LpcDiskMessage request = diskRequest(5, 0, 512);
  request.setStatus(9);
  const LpcDiskMessage reply = serve(request);
  EXPECT_EQ(reply.message().bytes, request.message().bytes);
  EXPECT_EQ(image_.count("read"), 0u);
}

TEST_F(LpcServerTest, NoImageStatusWhenTheImageWentAway) {
  openImage();
  ASSERT_TRUE(server_.create());
  FakePorts::Connection connection{&view_, diskRequest(LpcDiskMessage::LPC_OP_READ, 0, 512)};
  ports_.connect(connection);
  ASSERT_EQ(server_.lpc_listen(), LpcServer::Connected);
  // The image is closed between accepting and serving, so the request finds no image.
  VirtualImageManager::closeImage();
  // handle_request() still returns true, because a reply was sent.
  ASSERT_TRUE(server_.handle_request());
  EXPECT_EQ(ports_.replies.back().status(), LpcDiskMessage::LPC_STATUS_NO_IMAGE);
  EXPECT_EQ(ports_.replies.back().result(), 0u);
}

// Requests that do not fit the driver's view move nothing and fail, however
// the rest of the request looks; nothing outside the view is touched.
TEST_F(LpcServerTest, RequestsThatDoNotFitTheViewFail) {
  openImage();
  ASSERT_TRUE(server_.create());
  std::vector<uint8_t> small(4096, 0xEE);
  std::vector<uint8_t> oneWindow(kWindow, 0xEE);
  // Cases: a read of kWindow + 512 is too long for the read window, even though view_ holds 2 *
  // kWindow; 8192 bytes do not fit a 4096-byte view; a view of one window has no write window; a
  // write of kWindow + 512 starting at kWindow runs past 2 * kWindow; and a connection may have no
  // view.
  struct Case {
    const char* name;
    LpcDiskMessage request;
    std::vector<uint8_t>* view;
  };
  const Case cases[] = {
      {"read longer than the read window", diskRequest(LpcDiskMessage::LPC_OP_READ, 0, kWindow + 512), &view_},
      {"read longer than the view", diskRequest(LpcDiskMessage::LPC_OP_READ, 0, 8192), &small},
      {"write in a view without a write window", diskRequest(LpcDiskMessage::LPC_OP_WRITE, 0, 512), &oneWindow},
      {"write past the view's end", diskRequest(LpcDiskMessage::LPC_OP_WRITE, 0, kWindow + 512), &view_},
      {"no view at all", diskRequest(LpcDiskMessage::LPC_OP_READ, 0, 512), nullptr},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so an empty list shows that this case never reached the image.
    image_.calls.clear();
    const LpcDiskMessage reply = serve(c.request, c.view);
    EXPECT_EQ(reply.status(), LpcDiskMessage::LPC_STATUS_FAILED) << c.name;
    EXPECT_EQ(reply.result(), 0u) << c.name;
    EXPECT_TRUE(image_.calls.empty()) << c.name;
  }
  EXPECT_EQ(small, std::vector<uint8_t>(4096, 0xEE));
  // The write starts at kWindow and covers kWindow bytes, ending exactly at the view's end.
  const LpcDiskMessage ok = serve(diskRequest(LpcDiskMessage::LPC_OP_WRITE, 0, kWindow), &view_);
  EXPECT_EQ(ok.result(), kWindow) << "a write that exactly fills the view is served";
}

TEST_F(LpcServerTest, AFailedReceiveStillGetsAReply) {
  openImage();
  ASSERT_TRUE(server_.create());
  FakePorts::Connection connection{&view_};
  connection.receiveStatus = NtStatus::InvalidParameter;  // a message of the wrong size
  ports_.connect(connection);
  ASSERT_EQ(server_.lpc_listen(), LpcServer::Connected);
  // handle_request() returns false, yet the driver still gets exactly one reply, with FAILED
  // status and a result of 0.
  EXPECT_FALSE(server_.handle_request());
  EXPECT_EQ(server_.lastError(), u"LpcServer::handle_request fail NtReplyWaitReceivePort");
  ASSERT_EQ(ports_.replies.size(), 1u);
  EXPECT_EQ(ports_.replies.back().status(), LpcDiskMessage::LPC_STATUS_FAILED);
  EXPECT_EQ(ports_.replies.back().result(), 0u);
}

TEST_F(LpcServerTest, AReplyThatCannotBeSentIsAFailure) {
  openImage();
  ASSERT_TRUE(server_.create());
  FakePorts::Connection connection{&view_};
  connection.request = diskRequest(LpcDiskMessage::LPC_OP_READ, 0, 512);
  connection.replyStatus = NtStatus::PortDisconnected;  // the driver went away meanwhile
  ports_.connect(connection);
  ASSERT_EQ(server_.lpc_listen(), LpcServer::Connected);
  // A reply that cannot be delivered makes handle_request() return false, with the NtReplyPort
  // error in lastError().
  EXPECT_FALSE(server_.handle_request());
  EXPECT_EQ(server_.lastError(), u"LpcServer::handle_request fail NtReplyPort");
}
