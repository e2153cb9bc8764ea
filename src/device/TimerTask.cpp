/*
 * Keeps TimerTask's counters as static atomics that any thread may change without a lock. Counts
 * go up by fetch_add and down through lower, which stops at 0; the pending connection is a 0/1
 * flag. requestIsDevExistsCheck also sets the watchdog's wake-up event once one has been
 * registered.
 */
#include "device/TimerTask.h"

#include "common/Event.h"

namespace {

// One step down, never below 0, however many threads step at once.
void lower(std::atomic<uint32_t>& count) {
  uint32_t value = count.load();
  // On failure, compare_exchange_weak reloads value, so the loop retries with the current count.
  // For example, two threads lowering a count of 1 leave 0, not a wrapped 4294967295.
  while (value != 0 && !count.compare_exchange_weak(value, value - 1)) {
  }
}

}  // namespace

std::atomic<uint32_t> TimerTask::lpcConnectPending_{0};
std::atomic<uint32_t> TimerTask::devNotificatorTasks_{0};
std::atomic<uint32_t> TimerTask::isDevExistsTasks_{0};
std::atomic<Event*> TimerTask::wakeUpEvent_{nullptr};

void TimerTask::setLpcConnectPending() { lpcConnectPending_.store(1); }

void TimerTask::clearLpcConnectPending() { lpcConnectPending_.store(0); }

void TimerTask::addDevNotificatorTask() { devNotificatorTasks_.fetch_add(1); }

void TimerTask::removeDevNotificatorTask() { lower(devNotificatorTasks_); }

void TimerTask::requestIsDevExistsCheck() {
  isDevExistsTasks_.fetch_add(1);
  if (Event* event = wakeUpEvent_.load()) event->set();
}

void TimerTask::completeIsDevExistsCheck() { lower(isDevExistsTasks_); }

void TimerTask::clearAll() {
  lpcConnectPending_ = 0;
  devNotificatorTasks_ = 0;
  isDevExistsTasks_ = 0;
}

uint32_t TimerTask::lpcConnectPending() { return lpcConnectPending_.load(); }

uint32_t TimerTask::devNotificatorTasks() { return devNotificatorTasks_.load(); }

uint32_t TimerTask::isDevExistsTasks() { return isDevExistsTasks_.load(); }

void TimerTask::setWakeUpEvent(Event* event) { wakeUpEvent_.store(event); }
