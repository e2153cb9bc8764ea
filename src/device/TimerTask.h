#pragma once

#include <atomic>
#include <cstdint>

class Event;

// The watchdog's markers: what other parts of the service mark as due for
// the watchdog thread (watchdog/TimerTaskThread.h): a driver connection that
// never completed, probe threads of arrived volumes that may overstay, and
// device-exists checks after the service's volume went away. They are changed
// from any thread without a lock, each change one atomic step.
//
// They live low, with the device control code, so that the port and volume
// code that raises them need not reach up to the thread that works them off.
class TimerTask {
 public:
  static void setLpcConnectPending();
  static void clearLpcConnectPending();
  static void addDevNotificatorTask();
  // Lowers the count by one, never below 0.
  static void removeDevNotificatorTask();
  // Counts one more device-exists check and wakes the watchdog, if it has an event.
  static void requestIsDevExistsCheck();
  // One device-exists check done: the count by one, never below 0.
  static void completeIsDevExistsCheck();
  // All three to 0; the watchdog, before its thread starts.
  static void clearAll();

  static uint32_t lpcConnectPending();
  static uint32_t devNotificatorTasks();
  static uint32_t isDevExistsTasks();

  // The event that wakes the watchdog thread; null while it has none.
  static void setWakeUpEvent(Event* event);

 private:
  static std::atomic<uint32_t> lpcConnectPending_;
  static std::atomic<uint32_t> devNotificatorTasks_;
  static std::atomic<uint32_t> isDevExistsTasks_;
  static std::atomic<Event*> wakeUpEvent_;
};
