/*
 * Runs the service's bus connection on one thread. run alternates two steps: dispatch handles
 * every waiting message and then the tasks other threads posted, and wait polls the bus socket, an
 * eventfd and the caller's stop descriptor. post queues a task under mutex_ and wakes the loop by
 * writing to the eventfd, and wait empties it again. The delivery budget sends its pings through
 * this same post.
 */
#include "com/posix/ServiceConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/Error.h>

#include <cerrno>
#include <cstring>
#include <utility>

using sys::posix::UniqueFd;

std::shared_ptr<ServiceConnection> ServiceConnection::open(std::string& failure) {
  try {
    // The eventfd is non-blocking, so neither wake nor the drain in wait can block.
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
      failure = std::string("cannot make an event descriptor: ") + std::strerror(errno);
      return nullptr;
    }
    std::unique_ptr<sdbus::IConnection> connection = sdbus::createSystemBusConnection();
    std::unique_ptr<sdbus::IProxy> busDaemon =
        sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // The constructor is private, so the shared pointer is built from new rather than through
    // make_shared.
    return std::shared_ptr<ServiceConnection>(
        new ServiceConnection(std::move(connection), std::move(busDaemon), std::move(wake)));
  } catch (const sdbus::Error& error) {
    failure = error.what();
    return nullptr;
  }
}

// budget_ is built from *connection_, which its later declaration guarantees is ready. Its post
// callback only queues, so handing it out before the constructor ends is harmless.
ServiceConnection::ServiceConnection(std::unique_ptr<sdbus::IConnection> connection,
                                     std::unique_ptr<sdbus::IProxy> busDaemon, UniqueFd wake)
    : connection_(std::move(connection)),
      busDaemon_(std::move(busDaemon)),
      wake_(std::move(wake)),
      budget_(*connection_, [this](std::function<void()> task) { post(std::move(task)); }) {}

ServiceConnection::End ServiceConnection::run(int stopFd, std::string& failure) {
  try {
    while (true) {
      // Dispatching first serves whatever arrived before the loop started. A run after a Signalled
      // return begins the same way.
      dispatch();
      const Wait waited = wait(stopFd, failure);
      if (waited == Wait::Stop) return End::Signalled;
      if (waited == Wait::Failed) return End::Lost;
    }
  } catch (const sdbus::Error& error) {
    failure = error.what();
    return End::Lost;
  }
}

void ServiceConnection::dispatch() {
  while (connection_->processPendingRequest()) runPosted();
  runPosted();
}

void ServiceConnection::runPosted() {
  std::vector<std::function<void()>> tasks;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    // Swapping under the lock and running the tasks outside it lets a task post again without
    // deadlock. Such a task waits for the next round.
    tasks.swap(posted_);
  }
  for (const std::function<void()>& task : tasks) task();
}

ServiceConnection::Wait ServiceConnection::wait(int stopFd, std::string& failure) {
  const sdbus::IConnection::PollData data = connection_->getEventLoopPollData();
  pollfd fds[] = {{data.fd, data.events, 0}, {wake_.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
  // A signal interrupting poll counts as events: the loop dispatches and then waits again.
  if (poll(fds, 3, data.getPollTimeout()) < 0) {
    if (errno == EINTR) return Wait::Events;
    failure = std::string("cannot wait for the bus: ") + std::strerror(errno);
    return Wait::Failed;
  }
  if (fds[1].revents & POLLIN) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake_.get(), &count, sizeof(count));  // only empties the counter
  }
  // Stop wins over bus traffic that arrives in the same wake-up. That traffic is dispatched by the
  // next run.
  return (fds[2].revents & POLLIN) ? Wait::Stop : Wait::Events;
}

void ServiceConnection::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written =
      write(wake_.get(), &one, sizeof(one));  // a full counter wakes it all the same
}

void ServiceConnection::post(std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    posted_.push_back(std::move(task));
  }
  wake();
}
