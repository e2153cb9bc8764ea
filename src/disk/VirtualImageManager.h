#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "disk/VirtualDiskImage.h"
#include "disk/VirtualDiskLayout.h"

// Holds the one backup image that the service presents as a disk, has the
// disk layout built around its data, and answers byte ranges of the whole
// virtual disk: partition-table bytes from the layout, image bytes from the
// provider. Process-wide; every operation is static and thread-safe. Each
// open image has its lock, held across the provider's calls on it; which
// image is current is guarded apart, never across a provider call, so that
// a call that does not return holds up only the callers of its image.
class VirtualImageManager {
 public:
  using ImageFactory = IVirtualDiskImage* (*)(ImageProgressCallback callback, void* user);

  static void init();
  // Closes the open image, if any; the result is closeImage's.
  static bool shutdown();

  // Where the next opened images report their progress: `callback` with
  // `context`, which each such image keeps alive while it lives (the provider
  // may report at any time).
  static void setProgressCallback(ImageProgressCallback callback, std::shared_ptr<void> context);
  static void setDebugLogPath(const char16_t* path);
  static void setTempFile(const char16_t* path);

  // An image the provider opened that is not the current one yet: opened
  // without the image lock, so that a provider call that never returns
  // holds up only the thread that made it. Released when it goes uninstalled.
  class PreparedImage {
   public:
    ~PreparedImage();
    PreparedImage(const PreparedImage&) = delete;
    PreparedImage& operator=(const PreparedImage&) = delete;

   private:
    friend class VirtualImageManager;
    PreparedImage() = default;

    IVirtualDiskImage* image_ = nullptr;
    std::shared_ptr<void> progressContext_;
    int32_t initResult_ = -1;
  };
  // Has the provider open an image with the settings set now, as the
  // calling thread (which acts as the image's user); never null.
  static std::unique_ptr<PreparedImage> prepareImage(const char16_t* imagePath, const char16_t* baseImagePath,
                                                     const char16_t* masterPassword);
  // Makes `prepared` the current image and builds the layout; the result
  // and the sizes as openImage's.
  static int32_t installImage(std::unique_ptr<PreparedImage> prepared, uint64_t& diskSize, uint32_t& blockSize);

  // Opens an image and builds the layout: prepareImage, then installImage. Returns 0, or -14 when the provider
  // opened it with a condition; otherwise a negative code (-1 no instance;
  // -2..-7, -10..-13, -16, -17 from the provider's init code, -19 when the
  // progress callback stopped its index pass; -8 no usable size or block
  // size). On success `diskSize` holds the whole disk's bytes
  // and `blockSize` its sector size. A failed open leaves its instance current
  // until closeImage.
  static int32_t openImage(const char16_t* imagePath, const char16_t* baseImagePath, uint64_t& diskSize,
                           uint32_t& blockSize, const char16_t* masterPassword);
  // Makes no image current. True when the image was released (also when
  // there was none); false when a provider call held it past the image
  // lock's bound (one that does not return): it is let go all the same, no
  // request reaches it and the next image may open, and it is released when
  // that call returns.
  static bool closeImage();
  static bool isImageOpen();

  // Move bytes at a disk offset; return the bytes moved (0 with no open image).
  static uint32_t read(void* buffer, uint64_t offset, uint32_t count);
  static uint32_t write(const void* buffer, uint64_t offset, uint32_t count);

  // Replaces the provider's factory (tests); returns the previous one.
  static ImageFactory swapImageFactory(ImageFactory factory);
  // Replaces how long a call waits for the image lock (tests); returns the previous bound.
  static std::chrono::milliseconds swapImageLockWait(std::chrono::milliseconds wait);
};
