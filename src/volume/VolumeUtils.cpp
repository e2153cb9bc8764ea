/*
 * Maps between volume GUID paths, the device names behind them, their mount paths and the identity
 * strings their storage device reports, all through the platform's volume calls.
 * getVolumeGuidForDevice walks the list from enumVolumes and resolves each entry through
 * getVolumeDevice until one matches. getVolumeDeviceInquiryInfo opens a volume and reads its
 * storage descriptor, and getVolumeDrives lists where a volume is mounted. Each returns false on
 * failure.
 */
#include "volume/VolumeUtils.h"

#include <algorithm>
#include <memory>
#include <new>

#include "common/MultiString.h"
#include "common/StorageDeviceDescriptor.h"
#include "common/WideString.h"
#include "common/WinError.h"
#include "log/DebugLog.h"
#include "sys/Platform.h"

namespace {

constexpr std::u16string_view kVolumeGuidPrefix = u"\\\\?\\Volume{";
constexpr size_t kLocalPrefixLength = 4;  // "\\?\"
constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";
// Buffer sizes: QueryDosDevice's and the volume names' in characters, the
// descriptor's in bytes.
constexpr uint32_t kDosDeviceLength = 260;
constexpr uint32_t kVolumeNameLength = 1024;
constexpr uint32_t kDescriptorSize = 1024;
// Caps the listing at the first volume plus 50 more. A failed call other than no-more-files does
// not end the loop but uses up one of these calls.
constexpr uint32_t kMaxFindNextCalls = 50;
// The second attempt uses the length the first one reported as needed.
constexpr int kPathNamesAttempts = 2;
// The longest descriptor string read, in bytes.
constexpr uint32_t kMaxDescriptorString = 260;

void removeTrailingBackslash(std::u16string& text) {
  if (!text.empty() && text.back() == u'\\') text.pop_back();
}

bool isAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

// True for C: or C:\dir, where the first colon sits at index 1 after a letter. For an empty string
// the find fails before text[0] is read.
bool VolumeUtils::isDriveLetterPath(const std::u16string& text) {
  return text.find(u':') == 1 && isAsciiLetter(text[0]);
}

bool VolumeUtils::getVolumeDevice(const std::u16string& volume, std::u16string& deviceName) {
  deviceName.clear();
  if (volume.empty()) return false;
  std::u16string name = volume;
  if (name.starts_with(kVolumeGuidPrefix)) {
    name.erase(0, kLocalPrefixLength);
    removeTrailingBackslash(name);
  }
  if (isDriveLetterPath(name)) name.resize(2);
  char16_t targets[kDosDeviceLength] = {};
  uint32_t error = 0;
  // Only the first target up to its zero is kept; on failure deviceName stays empty.
  if (sys::platform().volumes().queryDosDevice(name, targets, kDosDeviceLength, error) == 0) return false;
  deviceName = wide::untilZero(std::u16string_view(targets, kDosDeviceLength));
  return true;
}

bool VolumeUtils::enumVolumes(std::vector<std::u16string>& volumes) {
  sys::Volumes& system = sys::platform().volumes();
  std::u16string name(kVolumeNameLength, u'\0');
  uint32_t error = 0;
  const sys::Volumes::FindHandle search = system.findFirstVolume(name.data(), kVolumeNameLength, error);
  // volumes is left untouched when the search cannot start. The name buffer is reused, and cutting
  // at the first zero keeps a shorter later name from carrying the tail of an earlier one.
  if (search == sys::Volumes::kInvalidFind) return false;
  volumes.clear();
  volumes.emplace_back(wide::untilZero(name));
  for (uint32_t call = 0; call < kMaxFindNextCalls; ++call) {
    if (system.findNextVolume(search, name.data(), kVolumeNameLength, error)) {
      volumes.emplace_back(wide::untilZero(name));
    } else if (error == WinError::NoMoreFiles) {
      break;
    }
  }
  system.findVolumeClose(search);
  return true;
}

bool VolumeUtils::getVolumeGuidForDevice(const std::u16string& deviceName, std::u16string& volumeGuidPath) {
  volumeGuidPath.clear();
  std::vector<std::u16string> volumes;
  if (!enumVolumes(volumes)) return false;
  for (const std::u16string& volume : volumes) {
    std::u16string device;
    // Volumes whose device cannot be looked up are skipped, and the first exact match wins.
    if (getVolumeDevice(volume, device) && device == deviceName) {
      volumeGuidPath = volume;
      return true;
    }
  }
  return false;
}

bool VolumeUtils::getVolumeDeviceInquiryInfo(const std::u16string& volume, std::u16string& vendor,
                                             std::u16string& product, std::u16string& revision, std::u16string& serial,
                                             uint32_t* errorCode) {
  vendor.clear();
  product.clear();
  revision.clear();
  serial.clear();
  if (errorCode) *errorCode = 0;
  std::u16string path = volume;
  if (isDriveLetterPath(path)) path.insert(0, kDevicePrefix);
  removeTrailingBackslash(path);

  const std::unique_ptr<uint8_t[]> descriptor(new (std::nothrow) uint8_t[kDescriptorSize]());
  if (!descriptor) {
    debugLog(u"VolumeUtils::getVolumeDeviceInquiryInfo err allocate mem\n");
    return false;
  }
  sys::Volumes& system = sys::platform().volumes();
  uint32_t error = 0;
  const sys::Volumes::Handle handle = system.open(path, error);
  if (handle == sys::Volumes::kInvalidHandle) {
    if (errorCode) *errorCode = error;
    debugLog(u"VolumeUtils::getVolumeDeviceInquiryInfo open volume err=0x%X; vol=%s\n", error, path);
    return false;
  }
  const uint8_t query[StorageDeviceDescriptor::kQuerySize] =
      {};  // all zero: StorageDeviceProperty, PropertyStandardQuery
  uint32_t returned = 0;
  const bool answered = system.control(handle, sys::Volumes::IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof(query),
                                       descriptor.get(), kDescriptorSize, returned, error);
  // The handle is closed before the result is checked, so it is released on both paths.
  system.close(handle);
  if (!answered) {
    if (errorCode) *errorCode = error;
    debugLog(u"VolumeUtils::getVolumeDeviceInquiryInfo ioctl err=0x%X; vol=%s\n", error, path);
    return false;
  }
  // The strings are read within the bytes the call reported, never past the buffer's 1024.
  const uint32_t size = std::min(returned, kDescriptorSize);
  using Descriptor = StorageDeviceDescriptor;
  vendor = Descriptor::stringAt(descriptor.get(), size, Descriptor::kVendorIdOffsetAt, kMaxDescriptorString);
  product = Descriptor::stringAt(descriptor.get(), size, Descriptor::kProductIdOffsetAt, kMaxDescriptorString);
  revision = Descriptor::stringAt(descriptor.get(), size, Descriptor::kProductRevisionOffsetAt, kMaxDescriptorString);
  serial = Descriptor::stringAt(descriptor.get(), size, Descriptor::kSerialNumberOffsetAt, kMaxDescriptorString);
  return true;
}

bool VolumeUtils::getVolumeDrives(const char16_t* volume, std::vector<std::u16string>& drives) {
  // Null or empty input returns false with drives untouched. A successful call that lists no path
  // also returns false.
  if (!volume || *volume == u'\0') return false;
  drives.clear();
  sys::Volumes& system = sys::platform().volumes();
  uint32_t length = kVolumeNameLength;
  for (int attempt = 0; attempt < kPathNamesAttempts; ++attempt) {
    const std::unique_ptr<char16_t[]> names(new (std::nothrow) char16_t[length]());
    if (!names) break;
    uint32_t needed = 0;
    uint32_t error = 0;
    if (system.getVolumePathNamesForVolumeName(volume, names.get(), length, needed, error)) {
      // The buffer was zeroed, so splitting over its full length sees only zeros after the names
      // that were written.
      drives = multi_string::split(std::u16string_view(names.get(), length));
      break;
    }
    if (error != WinError::MoreData) break;
    length = needed;
  }
  return !drives.empty();
}
