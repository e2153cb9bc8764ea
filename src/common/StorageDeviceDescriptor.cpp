/*
 * Writes and reads STORAGE_DEVICE_DESCRIPTOR bytes. bytes lays out the zeroed 40-byte fixed part,
 * appends each present string after it and records that string's offset. stringAt reads one such
 * string back within bounds.
 */
#include "common/StorageDeviceDescriptor.h"

#include <algorithm>

#include "common/LittleEndian.h"

namespace {

void put32(std::vector<uint8_t>& bytes, size_t at, size_t value) { writeLittleEndian(bytes.data() + at, 4, value); }

void appendString(std::vector<uint8_t>& bytes, size_t offsetAt, const std::optional<std::string>& value) {
  if (!value) return;
  // The offset is the buffer's length before the string, so the first string present lands at 40.
  put32(bytes, offsetAt, bytes.size());
  bytes.insert(bytes.end(), value->begin(), value->end());
  bytes.push_back(0);
}

}  // namespace

std::vector<uint8_t> StorageDeviceDescriptor::bytes() const {
  std::vector<uint8_t> bytes(kFixedSize, 0);
  put32(bytes, kVersionAt, kFixedSize);
  bytes[kRemovableMediaAt] = removable ? 1 : 0;
  appendString(bytes, kVendorIdOffsetAt, vendor);
  appendString(bytes, kProductIdOffsetAt, product);
  appendString(bytes, kProductRevisionOffsetAt, revision);
  appendString(bytes, kSerialNumberOffsetAt, serial);
  put32(bytes, kBusTypeAt, busType);
  // Size is written last, after every string is in. For example, vendor "AB" alone gives offset
  // 40, "AB\0" at bytes 40 to 42, and Size 43.
  put32(bytes, kSizeAt, bytes.size());
  return bytes;
}

std::u16string StorageDeviceDescriptor::stringAt(const uint8_t* descriptor, uint32_t size, size_t offsetAt,
                                                 uint32_t maxLength) {
  // The 4-byte offset field itself must lie inside the data.
  if (size < offsetAt + 4) return {};
  const auto offset = static_cast<uint32_t>(readLittleEndian(descriptor + offsetAt, 4));
  if (offset == 0 || offset >= size) return {};
  // The end is clamped to size: offset 40, size 43 and maxLength 10 give an end of 43.
  const uint32_t end = offset + std::min(maxLength, size - offset);
  std::u16string text;
  for (uint32_t at = offset; at < end && descriptor[at] != 0; ++at) text += static_cast<char16_t>(descriptor[at]);
  return text;
}
