/*
 * Builds in memory the GPT structures that surround a raw disk image so it can appear as a
 * partitioned disk. Before the image sits a primary area: protective MBR, GPT header and entry
 * array. After it sits a secondary area: a copy of the array and the backup header. init checks
 * the sizes, sizes both areas in whole blocks and fills them. The read and write methods then
 * serve the part of a request that falls in either area, and imageSpan the part that falls in the
 * image between them. All offsets are disk bytes.
 */
#include "disk/VirtualDiskLayout.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/Crc32.h"
#include "common/LittleEndian.h"
#include "log/DebugLog.h"

namespace {

constexpr uint32_t kMinBlockSize = 512;
// Larger blocks are refused, so the entry array always fills at least one whole block.
constexpr uint32_t kMaxBlockSize = VirtualDiskLayout::kEntryArraySize;

// GPT header fields (byte offsets).
constexpr size_t kHeaderCrc = 16;
constexpr size_t kMyLba = 24;
constexpr size_t kAlternateLba = 32;
constexpr size_t kFirstUsableLba = 40;
constexpr size_t kLastUsableLba = 48;
constexpr size_t kDiskGuid = 56;
constexpr size_t kEntryLba = 72;
constexpr size_t kEntryArrayCrc = 88;

// Partition entry fields.
constexpr size_t kTypeGuid = 0;
constexpr size_t kUniqueGuid = 16;
constexpr size_t kStartingLba = 32;
constexpr size_t kEndingLba = 40;
constexpr size_t kPartitionName = 56;

void put16(uint8_t* at, uint16_t value) {
  for (int i = 0; i < 2; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void put32(uint8_t* at, uint32_t value) { writeLittleEndian(at, 4, value); }
void put64(uint8_t* at, uint64_t value) { writeLittleEndian(at, 8, value); }
uint64_t get64(const uint8_t* at) { return readLittleEndian(at, 8); }

// The CRC is computed with its own field set to 0, as GPT defines it.
void sealHeader(uint8_t* header) {
  put32(header + kHeaderCrc, 0);
  put32(header + kHeaderCrc, computeCrc32(0, header, VirtualDiskLayout::kHeaderSize));
}

// The bytes of [offset, offset + count), from offset on, that lie in the area
// at disk bytes [areaStart, areaStart + areaSize): 0 unless offset is inside it.
uint32_t overlap(uint64_t areaStart, uint64_t areaSize, uint64_t offset, uint32_t count) {
  // For example, an area [0, 34816) with offset 34000 and count 4096 gives 816.
  if (offset < areaStart || offset - areaStart >= areaSize) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(count, areaSize - (offset - areaStart)));
}

}  // namespace

VirtualDiskLayout::VirtualDiskLayout() : primaryArea_(1), secondaryArea_(1) {
  primaryArea_.zero();
  secondaryArea_.zero();
}

bool VirtualDiskLayout::canRepresent(uint32_t blockSize, uint64_t imageSize) {
  // blockSize 0 passes this test but fails the minimum check below.
  const bool powerOfTwo = (blockSize & (blockSize - 1)) == 0;
  if (!powerOfTwo || blockSize < kMinBlockSize || blockSize > kMaxBlockSize) return false;
  if (imageSize < blockSize || imageSize % blockSize != 0) return false;
  // With an array of E bytes and blocks of B bytes, the two areas take (E/B + 2) + (E/B + 1) =
  // 2(E/B + 2) - 1 blocks.
  const uint64_t added = uint64_t{2 * (kEntryArraySize / blockSize + 2) - 1} * blockSize;
  // Room for the areas and for any 32-bit request count beyond the disk's end.
  return imageSize <= std::numeric_limits<uint64_t>::max() - added - std::numeric_limits<uint32_t>::max();
}

bool VirtualDiskLayout::init(uint32_t blockSize, uint64_t imageSize) {
  if (!canRepresent(blockSize, imageSize)) return false;
  blockSize_ = blockSize;
  imageSectors_ = imageSize / blockSize;
  // The entry array's sectors (exact for every block size that divides it)
  // plus the MBR and the header.
  gptPrimarySectorsCount_ = (kEntryArraySize + blockSize - 1) / blockSize + 2;
  debugLog(u"VirtualDiskLayout::init gptPrimarySectorsCount=%u\n", gptPrimarySectorsCount_);
  // The secondary area has no MBR: it holds only the array and the backup header.
  gptSecondarySectorsCount_ = gptPrimarySectorsCount_ - 1;
  primaryArea_.resize(gptPrimarySectorsCount_ * blockSize);
  primaryArea_.zero();
  secondaryArea_.resize(gptSecondarySectorsCount_ * blockSize);
  secondaryArea_.zero();
  // The image follows the primary area directly, so the secondary area starts at the primary
  // area's size plus the image size.
  secondaryStart_ = primaryAreaSize() + imageSize;
  initProtectiveMbr();
  initGPT();
  debugLog(u"VirtualDiskLayout::init OK\n");
  return true;
}

void VirtualDiskLayout::initProtectiveMbr() {
  uint8_t* mbr = primaryArea_.data();
  // The MBR layout: disk signature at 440, first partition record at 446, boot signature at 510.
  put32(mbr + 440, MBR_DISK_SIGNATURE);
  uint8_t* record = mbr + 446;
  record[0] = 0x00;                                      // not bootable
  record[1] = 0x00, record[2] = 0x02, record[3] = 0x00;  // starting CHS
  record[4] = 0xEE;                                      // GPT protective
  record[5] = 0xFF, record[6] = 0xFF, record[7] = 0xFF;  // ending CHS
  // The protective partition starts at LBA 1 and claims the maximum of 0xFFFFFFFF sectors,
  // whatever the real size.
  put32(record + 8, 1);
  put32(record + 12, 0xFFFFFFFF);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
}

void VirtualDiskLayout::initGPT() {
  debugLog(u"VirtualDiskLayout::initGPT primary GPT\n");
  // For example, 34 primary sectors, a 1000-sector image and 33 secondary sectors give 1066.
  const uint64_t lastLba = gptPrimarySectorsCount_ + imageSectors_ + gptSecondarySectorsCount_ - 1;
  uint8_t* header = primaryArea_.data() + blockSize_;
  std::memcpy(header, "EFI PART", 8);
  put32(header + 8, 0x00010000);
  put32(header + 12, kHeaderSize);
  put64(header + kMyLba, 1);
  put64(header + kAlternateLba, lastLba);
  put64(header + kFirstUsableLba, gptPrimarySectorsCount_);
  // The usable range is exactly the image: 34 to 1033 in the example above.
  put64(header + kLastUsableLba, gptPrimarySectorsCount_ + imageSectors_ - 1);
  VIRTUAL_DISK_GUID.toBytes(header + kDiskGuid);
  put64(header + kEntryLba, 2);
  put32(header + 80, kEntryCount);
  put32(header + 84, kEntrySize);
  // Must run before sealHeader: it writes the entry array CRC into the header, which the header
  // CRC covers.
  initPartitionTable(header);
  sealHeader(header);

  debugLog(u"VirtualDiskLayout::initGPT secondary GPT\n");
  // The secondary area ends with one whole sector after the array copy, so the
  // backup header is the disk's last sector.
  uint8_t* backup = secondaryArea_.data() + kEntryArraySize;
  // Copied after sealing, then its own fields are changed and it is resealed. The array CRC stays
  // valid because both arrays are identical.
  std::memcpy(backup, header, kHeaderSize);
  put64(backup + kMyLba, lastLba);
  put64(backup + kAlternateLba, 1);
  // In the example, 1066 - 32 = 1034, the first sector after the image.
  put64(backup + kEntryLba, lastLba - (gptSecondarySectorsCount_ - 1));
  sealHeader(backup);
}

void VirtualDiskLayout::initPartitionTable(uint8_t* header) {
  debugLog(u"VirtualDiskLayout::initPartitionTable primary partition\n");
  uint8_t* entries = primaryArea_.data() + 2 * blockSize_;
  BASIC_DATA_PARTITION_GUID.toBytes(entries + kTypeGuid);
  VIRTUAL_PARTITION_GUID.toBytes(entries + kUniqueGuid);
  // The single partition spans exactly the usable range, that is, the whole image.
  put64(entries + kStartingLba, get64(header + kFirstUsableLba));
  put64(entries + kEndingLba, get64(header + kLastUsableLba));
  const std::u16string_view name = u"VKB PARTITION";
  // Written as UTF-16LE; the rest of the name field and the other entries stay zero from init.
  for (size_t i = 0; i < name.size(); ++i) put16(entries + kPartitionName + 2 * i, name[i]);
  // The CRC covers the whole array, empty entries included.
  put32(header + kEntryArrayCrc, computeCrc32(0, entries, kEntryArraySize));

  debugLog(u"VirtualDiskLayout::initPartitionTable secondary partition table, it is the same so copy it\n");
  // Copied only after the primary entry is filled, so both arrays match.
  std::memcpy(secondaryArea_.data(), entries, kEntryArraySize);
}

uint32_t VirtualDiskLayout::readPrimary(void* destination, uint64_t offset, uint32_t count) const {
  // A null buffer gives 0. The result can be smaller than count when the request runs past the
  // area's end.
  const uint32_t n = destination ? overlap(0, primaryAreaSize(), offset, count) : 0;
  if (n > 0) std::memcpy(destination, primaryArea_.data() + offset, n);
  return n;
}

uint32_t VirtualDiskLayout::writePrimary(const void* source, uint64_t offset, uint32_t count) {
  const uint32_t n = source ? overlap(0, primaryAreaSize(), offset, count) : 0;
  if (n > 0) std::memcpy(primaryArea_.data() + offset, source, n);
  return n;
}

uint32_t VirtualDiskLayout::readSecondary(void* destination, uint64_t offset, uint32_t count) const {
  const uint32_t n = destination ? overlap(secondaryStart_, secondaryAreaSize(), offset, count) : 0;
  // The disk offset is turned into an offset within the secondary area.
  if (n > 0) std::memcpy(destination, secondaryArea_.data() + (offset - secondaryStart_), n);
  return n;
}

uint32_t VirtualDiskLayout::writeSecondary(const void* source, uint64_t offset, uint32_t count) {
  const uint32_t n = source ? overlap(secondaryStart_, secondaryAreaSize(), offset, count) : 0;
  if (n > 0) std::memcpy(secondaryArea_.data() + (offset - secondaryStart_), source, n);
  return n;
}

uint32_t VirtualDiskLayout::imageSpan(uint64_t offset, uint32_t count) const {
  // Requests that start in either area give 0. For example, with 34 × 512 = 17408 primary bytes,
  // offset 17408 and count 4096 give 4096 unless the image ends sooner.
  if (offset < primaryAreaSize() || offset >= secondaryStart_) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(count, secondaryStart_ - offset));
}
