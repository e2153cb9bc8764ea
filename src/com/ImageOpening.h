#pragma once

#include <chrono>
#include <memory>

#include "com/MountParams.h"
#include "com/ProgressContext.h"
#include "disk/VirtualImageManager.h"
#include "security/Impersonator.h"

// The opening of a mount's image, on a thread of its own that acts as the
// mount's user: the check that the user may read the image, then the
// provider's opening. An image on a file system that never answers holds up
// only that thread: the mount stops waiting once it is cancelled, or when
// the opening has neither ended nor reported progress within its bound, and
// the thread is left to end by itself, releasing what it opened then.
class ImageOpening {
 public:
  enum class Outcome { Opened, Refused, Cancelled, Stalled };
  // How long an opening may go without ending or reporting progress, unless
  // tests say otherwise (swapFirstSignWait).
  static constexpr std::chrono::milliseconds kFirstSignWait{60000};

  // Opens the image of `params` as `actor`'s user, its progress going to
  // `progress`; `prepared` holds the opened image when it is Opened.
  static Outcome run(const std::shared_ptr<Impersonator>& actor, const MountParams& params,
                     const ProgressContext& progress, std::unique_ptr<VirtualImageManager::PreparedImage>& prepared);

  // Replaces the bound (tests); returns the previous one.
  static std::chrono::milliseconds swapFirstSignWait(std::chrono::milliseconds wait);
};
