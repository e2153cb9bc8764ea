#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// STORAGE_DEVICE_DESCRIPTOR, the answer to the storage inquiry
// (IOCTL_STORAGE_QUERY_PROPERTY with a STORAGE_PROPERTY_QUERY for
// StorageDeviceProperty and PropertyStandardQuery): Version and Size (the
// STORAGE_DESCRIPTOR_HEADER), DeviceType, DeviceTypeModifier, RemovableMedia,
// CommandQueueing, the offsets of the vendor, product, revision and serial
// strings, BusType, RawPropertiesLength; the strings, each ended by a zero
// byte, follow the 40 bytes. Little-endian.
struct StorageDeviceDescriptor {
  // STORAGE_PROPERTY_QUERY: PropertyId, QueryType (the 8 bytes read), and
  // AdditionalParameters; all zero for the inquiry.
  static constexpr uint32_t kQuerySize = 12;
  static constexpr uint32_t kQueryHeaderSize = 8;
  static constexpr uint32_t kStorageDeviceProperty = 0;
  static constexpr uint32_t kPropertyStandardQuery = 0;

  static constexpr uint32_t kHeaderSize = 8;
  static constexpr uint32_t kFixedSize = 40;
  static constexpr size_t kVersionAt = 0;
  static constexpr size_t kSizeAt = 4;
  static constexpr size_t kRemovableMediaAt = 10;
  static constexpr size_t kVendorIdOffsetAt = 12;
  static constexpr size_t kProductIdOffsetAt = 16;
  static constexpr size_t kProductRevisionOffsetAt = 20;
  static constexpr size_t kSerialNumberOffsetAt = 24;
  static constexpr size_t kBusTypeAt = 28;
  static constexpr uint32_t kBusTypeUnknown = 0;
  static constexpr uint32_t kBusTypeFileBackedVirtual = 0xF;

  // The disk's identity, each string absent when the disk has none.
  std::optional<std::string> vendor;
  std::optional<std::string> product;
  std::optional<std::string> revision;
  std::optional<std::string> serial;
  bool removable = false;
  uint32_t busType = kBusTypeUnknown;

  // The descriptor of a direct-access device (device type 0) without
  // command queueing or raw properties; an absent string has offset 0.
  std::vector<uint8_t> bytes() const;

  // The string whose offset the `size` bytes of `descriptor` hold at
  // `offsetAt`, each byte one character. It ends at its zero byte, after
  // `maxLength` bytes or at the end of the data; empty when the offset is 0
  // or lies outside the data.
  static std::u16string stringAt(const uint8_t* descriptor, uint32_t size, size_t offsetAt, uint32_t maxLength);
};
