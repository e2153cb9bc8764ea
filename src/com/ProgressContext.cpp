/*
 * Keeps, under a mutex, the events target that the provider's progress callback fires at, and
 * implements that callback.
 */
#include "com/ProgressContext.h"

#include <utility>

#include "com/MountSession.h"

void ProgressContext::setTarget(std::shared_ptr<CProxy_IVirtualDiskEvents> events) {
  std::lock_guard<std::mutex> guard(mutex_);
  target_ = std::move(events);
}

void ProgressContext::clearTarget() {
  // Declared before the guard, so it is destroyed after the unlock: the events object is never
  // released while the mutex is held.
  std::shared_ptr<CProxy_IVirtualDiskEvents> released;  // let go after the mutex
  std::lock_guard<std::mutex> guard(mutex_);
  released = std::move(target_);
}

std::shared_ptr<CProxy_IVirtualDiskEvents> ProgressContext::target() {
  std::lock_guard<std::mutex> guard(mutex_);
  return target_;
}

uint8_t indexProgressCallback(uint32_t imagePartNumber, uint64_t totalSectors, uint64_t sectorsProcessed,
                              void* context) {
  if (context == nullptr) return false;
  auto* const progress = static_cast<ProgressContext*>(context);
  // Set before the target is checked, so a report to an emptied context still counts as a sign of
  // life.
  progress->reported_ = true;
  const std::shared_ptr<CProxy_IVirtualDiskEvents> events = progress->target();
  if (!events) return false;
  // Unsigned conversions: counts of 2^63 and more stay positive.
  events->Fire_onImageIndexProgress(static_cast<int32_t>(imagePartNumber), static_cast<double>(totalSectors),
                                    static_cast<double>(sectorsProcessed));
  return !MountSession::instance().cancelRequested();
}
