/*
 * Implements a command-line tool with two commands over a volume image opened as a virtual disk.
 * The info command prints the disk's GPT layout and the dump command copies every byte of the disk
 * to a file. run parses the arguments into Options and passes them to info or dump. Both commands
 * first call open, which may start a debug log and then opens the image through
 * VirtualImageManager, giving back the disk size and block size. Reads then go through
 * VirtualImageManager::read, and an OpenedImage guard closes the image and the log when the
 * command returns.
 */
#include "DiskTool.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/Guid.h"
#include "common/LittleEndian.h"
#include "common/WideString.h"
#include "disk/ImageResults.h"
#include "disk/VirtualImageManager.h"
#include "log/DebugLog.h"
#include "log/VersionInfo.h"
#include "provider/CompressedImage.h"
#include "provider/CompressionFormat.h"

namespace {

// dump reads in chunks of at most this many bytes (1,048,576), so a disk of 3 MiB plus 5 bytes
// takes three full reads and one 5-byte read.
constexpr uint32_t kMaxRequest = 1024 * 1024;  // the largest request the driver sends

const char* const kUsage =
    "usage: vkbvd-disk info IMAGE [--block-size B]\n"
    "       vkbvd-disk dump IMAGE OUTPUT [--block-size B] [--log PATH]\n"
    "IMAGE is a volume image, raw or compressed (gzip, zstd, xz), or the first part of a set (NAME.001, NAME.aa).\n";

std::string utf8(const std::u16string& text) { return wide::toUtf8(text); }

// How the image (its first part) is stored, as the provider tells it.
vsimgpvd::CompressionFormat formatOf(const std::u16string& image) {
  uint8_t head[8] = {};
  std::ifstream in(std::filesystem::path(image), std::ios::binary);
  in.read(reinterpret_cast<char*>(head), sizeof(head));
  // gcount passes only the bytes actually read, so a file shorter than 8 bytes, or one that failed
  // to open, gives detection fewer or zero bytes rather than the zeroed padding.
  return vsimgpvd::detectCompression(head, static_cast<size_t>(in.gcount()));
}

bool parseBlockSize(const std::u16string& text, uint32_t& value) {
  // Nine digits at most (999,999,999) fit in uint32_t, so the loop below cannot overflow; signs,
  // spaces and empty text are rejected.
  if (text.empty() || text.size() > 9) return false;
  uint32_t parsed = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    parsed = parsed * 10 + static_cast<uint32_t>(c - u'0');
  }
  // value is written only on success, so a rejected value leaves the option as it was.
  value = parsed;
  return true;
}

// Reads `count` bytes at `offset` of the disk; false when fewer came back.
bool readDisk(std::vector<uint8_t>& buffer, uint64_t offset, uint32_t count) {
  buffer.resize(count);
  // Any result other than exactly count, whether a short read or an error code, counts as failure.
  return VirtualImageManager::read(buffer.data(), offset, count) == count;
}

// Closes the image and the log on every way out of a command.
struct OpenedImage {
  // Runs even when open failed partway, so closeImage and closeDebugLog are called whether or not
  // they were opened.
  ~OpenedImage() {
    VirtualImageManager::closeImage();
    closeDebugLog();
  }
};

}  // namespace

int DiskTool::run(const std::vector<std::u16string>& arguments) {
  Options options;
  std::string error;
  if (!parse(arguments, options, error)) {
    std::fprintf(stderr, "vkbvd-disk: %s\n%s", error.c_str(), kUsage);
    return UsageError;
  }
  if (options.command == u"help") {
    std::fputs(kUsage, stdout);
    return Success;
  }
  // parse only succeeds with info, dump or help, and help returned above, so anything that is not
  // info here is dump.
  return options.command == u"info" ? info(options) : dump(options);
}

bool DiskTool::parse(const std::vector<std::u16string>& arguments, Options& options, std::string& error) {
  std::vector<std::u16string> positional;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::u16string& argument = arguments[i];
    const bool takesValue = argument == u"--block-size" || argument == u"--log";
    // This check comes before the ++i below, so arguments[++i] always stays in range.
    if (takesValue && i + 1 >= arguments.size()) {
      error = utf8(argument) + " needs a value";
      return false;
    }
    if (argument == u"--block-size") {
      if (!parseBlockSize(arguments[++i], options.blockSize)) {
        error = "--block-size takes a number of bytes, such as 512 or 4096";
        return false;
      }
    } else if (argument == u"--log") {
      options.logPath = arguments[++i];
    } else if (argument == u"--help" || argument == u"-h") {
      options.command = u"help";
      return true;
    } else if (argument.starts_with(u"--")) {
      error = "unknown option " + utf8(argument);
      return false;
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.empty()) {
    error = "no command given";
    return false;
  }
  options.command = positional[0];
  // The count includes the command word itself: "info IMAGE" is 2 and "dump IMAGE OUTPUT" is 3. A
  // count of 0 marks an unknown command.
  const size_t wanted = options.command == u"info" ? 2 : options.command == u"dump" ? 3 : 0;
  if (wanted == 0) {
    error = "unknown command " + utf8(options.command);
    return false;
  }
  if (positional.size() != wanted) {
    error = utf8(options.command) + (wanted == 2 ? " takes one image" : " takes an image and an output file");
    return false;
  }
  if (options.command == u"info" && !options.logPath.empty()) {
    error = "--log belongs to dump";
    return false;
  }
  options.image = positional[1];
  if (wanted == 3) options.output = positional[2];
  return true;
}

int DiskTool::open(const Options& options, uint64_t& diskSize, uint32_t& blockSize) {
  if (!options.logPath.empty()) {
    // The version report is written right after opening, so the log starts with it.
    openDebugLog(options.logPath.c_str());
    if (!debugLogIsOpen()) {
      std::fprintf(stderr, "vkbvd-disk: cannot write the log %s\n", utf8(options.logPath).c_str());
      return OutputFailed;
    }
    VersionInfo::logReport();
  }
  VirtualImageManager::init();
  diskSize = 0;
  blockSize = options.blockSize;
  const int32_t result = VirtualImageManager::openImage(options.image.c_str(), u"", diskSize, blockSize, nullptr);
  // -14 is the only nonzero result that still continues; the tool prints a note and open returns
  // Success.
  if (result == -14) {
    std::fprintf(stderr,
                 "vkbvd-disk: note: the image is not a whole number of 512-byte sectors; its tail reads as zeros\n");
  } else if (result != 0) {
    std::fprintf(stderr, "vkbvd-disk: %s: %s (code %d)\n", utf8(options.image).c_str(), imageResultText(result),
                 result);
    return OpenFailed;
  }
  return Success;
}

int DiskTool::info(const Options& options) {
  // Declared before open, so the guard also runs on the early return when open fails.
  OpenedImage closer;
  uint64_t diskSize = 0;
  uint32_t blockSize = 0;
  if (const int failed = open(options, diskSize, blockSize)) return failed;

  // Everything below is read back from the disk as the driver serves it.
  std::vector<uint8_t> header;
  std::vector<uint8_t> entry;
  // GPT layout: the header sits at LBA 1, which is byte offset blockSize, and the first 128-byte
  // partition entry starts at LBA 2.
  if (!readDisk(header, blockSize, blockSize) || !readDisk(entry, uint64_t{2} * blockSize, 128)) {
    std::fprintf(stderr, "vkbvd-disk: the partition table could not be read back\n");
    return OpenFailed;
  }
  const uint64_t first = readLittleEndian(entry.data() + 32, 8);
  const uint64_t last = readLittleEndian(entry.data() + 40, 8);
  // Example with 512-byte blocks: diskSize 10,485,760 gives 20,480 sectors. With first 2048 and
  // last 18,399, N is 16,352 and S is 20,480 - 2048 - 16,352 = 2080.
  const uint64_t sectors = diskSize / blockSize;
  const uint64_t imageSectors = last - first + 1;
  // The name field holds 36 UTF-16 code units, 72 bytes starting at entry offset 56.
  const std::u16string name = readUtf16LittleEndian(entry.data() + 56, 36);
  std::printf("image:                 %s\n", utf8(options.image).c_str());
  // Reads the image file itself, not the virtual disk, so this reports how the first part is
  // stored on disk.
  const vsimgpvd::CompressionFormat format = formatOf(options.image);
  std::printf("format:                %s\n", utf8(vsimgpvd::compressionName(format)).c_str());
  if (format != vsimgpvd::CompressionFormat::None) {
    std::printf("index:                 %s\n", vsimgpvd::CompressedImage::storedIndexState(options.image).c_str());
  }
  std::printf("block size:            %u\n", blockSize);
  std::printf("primary sectors (P):   %llu\n", static_cast<unsigned long long>(first));
  std::printf("secondary sectors (S): %llu\n", static_cast<unsigned long long>(sectors - first - imageSectors));
  std::printf("image sectors (N):     %llu\n", static_cast<unsigned long long>(imageSectors));
  std::printf("disk size:             %llu bytes (%llu sectors)\n", static_cast<unsigned long long>(diskSize),
              static_cast<unsigned long long>(sectors));
  std::printf("disk GUID:             %s\n", utf8(Guid::fromBytes(header.data() + 56).toString()).c_str());
  std::printf("partition name:        %s\n", utf8(name).c_str());
  std::printf("partition type GUID:   %s\n", utf8(Guid::fromBytes(entry.data()).toString()).c_str());
  std::printf("partition GUID:        %s\n", utf8(Guid::fromBytes(entry.data() + 16).toString()).c_str());
  std::printf("partition first LBA:   %llu\n", static_cast<unsigned long long>(first));
  std::printf("partition last LBA:    %llu\n", static_cast<unsigned long long>(last));
  return Success;
}

int DiskTool::dump(const Options& options) {
  OpenedImage closer;
  uint64_t diskSize = 0;
  uint32_t blockSize = 0;
  if (const int failed = open(options, diskSize, blockSize)) return failed;

  const std::filesystem::path outputPath(options.output);
  std::ofstream output(outputPath, std::ios::binary | std::ios::trunc);
  if (!output) {
    std::fprintf(stderr, "vkbvd-disk: cannot create %s\n", utf8(options.output).c_str());
    return OutputFailed;
  }
  std::vector<uint8_t> buffer;
  for (uint64_t offset = 0; offset < diskSize;) {
    // count never exceeds kMaxRequest, so the cast to uint32_t keeps its value.
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(kMaxRequest, diskSize - offset));
    if (!readDisk(buffer, offset, count)) {
      std::fprintf(stderr, "vkbvd-disk: reading %u bytes at disk offset %llu failed\n", count,
                   static_cast<unsigned long long>(offset));
      return OpenFailed;
    }
    // A failed write leaves the stream in a failed state, and that state is reported by the check
    // after close.
    if (!output.write(reinterpret_cast<const char*>(buffer.data()), count)) break;
    offset += count;
  }
  // close flushes buffered data, so a failure to flush also shows up in the check below.
  output.close();
  if (!output) {
    std::fprintf(stderr, "vkbvd-disk: writing %s failed\n", utf8(options.output).c_str());
    return OutputFailed;
  }
  // The sector count is integer division, so a trailing partial block is not counted.
  std::printf("wrote %llu bytes (%llu sectors of %u bytes) to %s\n", static_cast<unsigned long long>(diskSize),
              static_cast<unsigned long long>(diskSize / blockSize), blockSize, utf8(options.output).c_str());
  return Success;
}
