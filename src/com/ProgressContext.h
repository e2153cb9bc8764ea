#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "com/CProxy_IVirtualDiskEvents.h"

// Where the image provider's indexing progress goes: the events of the object
// whose mount is opening an image. Each mount has its own, which the image
// it opens keeps alive (the provider may report with it at any time, also
// after the mount has returned, or from an opening the mount left behind);
// the mount empties it when it returns, so a later report finds it empty and
// is refused, and never reaches another mount. A report that took the target
// before it was emptied shares it, so it never reaches a released object.
// Thread-safe.
class ProgressContext {
 public:
  void setTarget(std::shared_ptr<CProxy_IVirtualDiskEvents> events);
  void clearTarget();
  // The events to fire at; none when empty.
  std::shared_ptr<CProxy_IVirtualDiskEvents> target();
  // Whether the provider has reported through it: a sign of life of an
  // opening.
  bool reported() const { return reported_; }

 private:
  friend uint8_t indexProgressCallback(uint32_t, uint64_t, uint64_t, void*);

  std::mutex mutex_;  // guards the target; never held while firing
  std::shared_ptr<CProxy_IVirtualDiskEvents> target_;
  std::atomic<bool> reported_{false};
};

// The provider's progress callback, with a ProgressContext as `context`:
// fires onImageIndexProgress at the context's target with the sector counts
// as doubles, and answers whether the mount is to go on (false once it is
// cancelled), whatever the sinks answered. False, with nothing fired, for a
// null context or an empty one.
uint8_t indexProgressCallback(uint32_t imagePartNumber, uint64_t totalSectors, uint64_t sectorsProcessed,
                              void* context);
