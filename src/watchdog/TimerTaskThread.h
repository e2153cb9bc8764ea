#pragma once

#include <chrono>
#include <memory>

class Thread;

// The watchdog: one process-wide thread that wakes every 30 s, or at once
// when woken, and works off the tasks that device/TimerTask.h's markers say
// are due. It acts on the port, the image and the volumes, so it stands above
// them; they only raise the markers.
class TimerTaskThread {
 public:
  // Sets the markers to 0 and starts the thread; at process start.
  static void start();
  // Ends the thread, waiting 1000 ms for it; one that does not leave in time
  // has its driver query cancelled and is left to end by itself. Once
  // stopped, the thread sends the driver nothing more and acts on no answer.
  // Nothing when no thread was started. At process end.
  static void stop();
  // Replaces the time between two passes (tests); returns the previous one.
  static std::chrono::milliseconds swapPeriod(std::chrono::milliseconds period);

 private:
  // What one started thread shares with stop: its flags and its stop event.
  // The thread holds its own reference, so a thread left running never
  // touches a later one's.
  struct Session;

  static void run(Session& session);
  // One wake-up's due tasks, in their fixed order.
  static void runPass(Session& session, bool woken);
  // Each returns whether its check is done; when it is not (the image could
  // not be closed, or the watchdog is stopping) its marker stays raised.
  static bool processDriverTask(Session& session);
  static bool processIsDevExistsTask(Session& session);

  // The started thread and its session; start and stop run on one thread
  // (process start and end), so they need no lock.
  static std::unique_ptr<Thread> thread_;
  static std::shared_ptr<Session> session_;
};
