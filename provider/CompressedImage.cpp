/*
 * Opens a compressed image through an index file. open derives a name and an identity from the
 * parts and first tries a stored index whose header matches that identity. Failing that, it builds
 * one: an access-point pass, or a pass that copies the decompressed data when the stream's blocks
 * lie too far apart. A build that cannot use the store is run again into an unnamed temp file. The
 * result is published under the name when possible and served through data_, which dataSize and
 * read forward to.
 */
#include "provider/CompressedImage.h"

#include <cstdio>

#include "provider/CopyBuilder.h"
#include "provider/DecompressedImage.h"
#include "provider/IndexBuilder.h"
#include "provider/IndexedImage.h"
#include "provider/StreamDecoder.h"
#include "provider/StreamPass.h"

namespace vsimgpvd {

namespace {

// 64-bit FNV-1a: names the file; the whole identity inside it is what is compared.
uint64_t fnv1a(const std::string& bytes) {
  // Each byte is XORed in and then multiplied by the prime. The 64-bit result is printed below as
  // the 16 hex digits of the name.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : bytes) {
    hash ^= static_cast<uint8_t>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

const char16_t* kindName(const IndexHeader& header) {
  return header.kind == IndexHeader::Kind::AccessPoints ? u"access points" : u"decompressed copy";
}

}  // namespace

std::string CompressedImage::indexName(const ImageParts& parts, CompressionFormat format, std::string& identity) {
  // For three parts this gives "format=N;parts=3;", where N is the enum's number. The identity
  // then appends each part's identity in order.
  const std::string kind =
      "format=" + std::to_string(static_cast<int>(format)) + ";parts=" + std::to_string(parts.count()) + ";";
  identity = kind;
  for (uint32_t part = 0; part < parts.count(); ++part) {
    const std::string partIdentity = parts.identity(part);
    // A part without an identity gives an empty name. The caller then neither reads nor publishes
    // a stored index, and the identity built so far is left as it is.
    if (partIdentity.empty()) return {};
    identity += partIdentity;
  }
  // Named by the image's first file, not by its contents: an index built anew
  // for a changed image replaces the one before.
  const std::string firstFile = parts.fileKey(0);
  // The name hashes the prefix with the first file's key, so the same file opened with another
  // format or part count gets a different name.
  if (firstFile.empty()) return {};
  // Sixteen hex digits plus the terminator.
  char name[17];
  std::snprintf(name, sizeof(name), "%016llx", static_cast<unsigned long long>(fnv1a(kind + firstFile)));
  return name;
}

std::string CompressedImage::storedIndexState(const std::u16string& path) {
  ImageParts parts;
  if (parts.open(path, nullptr, nullptr) != kOpened) return "none stored (the image cannot be opened)";
  uint8_t head[8] = {};
  // The head is zeroed first, and detectCompression is given only the count actually read, so a
  // file shorter than eight bytes passes fewer.
  const CompressionFormat format = detectCompression(head, parts.read(head, 0, sizeof(head)));
  std::string identity;
  const std::string name = indexName(parts, format, identity);
  if (name.empty()) return "none stored (this system keeps none)";
  const std::unique_ptr<ImageFile> file = openStoredIndex(name);
  if (!file) return "none stored";
  IndexHeader header;
  // This is the same validity test as openStored, so the state reported matches what open would
  // do.
  if (!readIndexHeader(*file, identity, header) || header.dataSize > StreamPass::maxData()) {
    return "a stored index that does not hold (it is built anew)";
  }
  if (header.kind == IndexHeader::Kind::DataCopy) return "a decompressed copy, stored";
  return std::to_string(header.pointCount) + " access points, stored";
}

InitCode CompressedImage::open(CompressionFormat format, ImageProgressCallback callback, void* user) {
  std::string identity;
  const std::string name = indexName(parts_, format, identity);
  // A stored index skips the pass, so progress is reported once, straight from the parts.
  if (!name.empty() && openStored(format, name, identity)) {
    parts_.reportProgress(callback, user);
    return kOpened;
  }
  std::unique_ptr<ImageFile> file;
  IndexHeader header;
  InitCode code = build(format, identity, callback, user, file, header);
  if (code == kTempFileUnusable) {
    // The store's file system may be full: a cache that cannot grow does
    // not fail the mount. The index goes where temporary files go, unkept.
    log_.line(u"vsimgpvd the index cannot be written in the store, it is built again in a temporary file\n");
    // The switch lasts: any later build by this object also writes to temp files.
    makeIndexFile_ = &createUnnamedTempFile;
    code = build(format, identity, callback, user, file, header);
  }
  if (code != kOpened) return code;
  // Publishing needs a name. If it fails, the index is still served, just not kept.
  const bool stored = !name.empty() && publishIndexFile(*file, name);
  log_.line(u"vsimgpvd %s stream indexed: %s, data_size=%llu points=%llu, %s\n", compressionName(format),
            kindName(header), header.dataSize, header.pointCount, stored ? u"stored" : u"not stored");
  // serve fails only for lack of memory.
  return serve(format, std::move(file), header) ? kOpened : kOutOfMemory;
}

bool CompressedImage::openStored(CompressionFormat format, const std::string& name, const std::string& identity) {
  std::unique_ptr<ImageFile> file = openStoredIndex(name);
  if (!file) return false;
  IndexHeader header;
  // An index claiming more data than a pass may produce was not made by one.
  if (!readIndexHeader(*file, identity, header) || header.dataSize > StreamPass::maxData()) {
    log_.line(u"vsimgpvd the stored index does not hold for this image, it is built anew\n");
    return false;
  }
  log_.line(u"vsimgpvd %s stream index read from the store: %s, data_size=%llu points=%llu\n",
            compressionName(format), kindName(header), header.dataSize, header.pointCount);
  return serve(format, std::move(file), header);
}

InitCode CompressedImage::build(CompressionFormat format, const std::string& identity, ImageProgressCallback callback,
                                void* user, std::unique_ptr<ImageFile>& file, IndexHeader& header) {
  ProgressReport progress(callback, user, parts_.dataSize());
  // Header fields not set here are filled in by the builder's finish.
  header.identitySize = identity.size();
  std::vector<AccessPoint> blocks;
  uint64_t largestBlock = 0;
  // When listing fails, tooSparse stays false and the index pass runs without knowing the largest
  // block.
  const bool listed = StreamDecoder::listBlocks(format, parts_, blocks, largestBlock);
  // First the index; a stream too sparse in access points is copied instead.
  bool tooSparse = listed && largestBlock > IndexBuilder::kMaxSpan;
  if (!tooSparse) {
    const InitCode code = indexPass(format, identity, progress, std::move(blocks), file, header, tooSparse);
    // The index pass can itself find the stream too sparse. The copy pass then starts over with a
    // new decoder and a new file, which replaces the first.
    if (code != kOpened || !tooSparse) return code;
  }
  return copyPass(format, identity, progress, file, header);
}

InitCode CompressedImage::indexPass(CompressionFormat format, const std::string& identity, ProgressReport& progress,
                                    std::vector<AccessPoint> blocks, std::unique_ptr<ImageFile>& file,
                                    IndexHeader& header, bool& tooSparse) {
  std::unique_ptr<StreamDecoder> decoder;
  const InitCode made = startPass(format, identity, decoder, file);
  if (made != kOpened) return made;
  IndexBuilder builder(log_, parts_, *file, payloadOffsetFor(identity.size()), std::move(blocks));
  const InitCode code = builder.run(*decoder, progress);
  tooSparse = builder.tooSparse();
  if (code != kOpened || tooSparse) return code;
  // A stream that decodes to nothing counts as no data of the format.
  if (builder.dataSize() == 0) return kUnknownFormat;
  // A failed finish or header write is reported as kTempFileUnusable, which makes open retry in a
  // temp file.
  return builder.finish(header) && writeIndexHeader(*file, header) ? kOpened : kTempFileUnusable;
}

InitCode CompressedImage::copyPass(CompressionFormat format, const std::string& identity, ProgressReport& progress,
                                   std::unique_ptr<ImageFile>& file, IndexHeader& header) {
  std::unique_ptr<StreamDecoder> decoder;
  const InitCode made = startPass(format, identity, decoder, file);
  if (made != kOpened) return made;
  CopyBuilder builder(log_, parts_, *file, payloadOffsetFor(identity.size()));
  const InitCode code = builder.run(*decoder, progress);
  if (code != kOpened) return code;
  if (builder.dataSize() == 0) return kUnknownFormat;
  return builder.finish(header) && writeIndexHeader(*file, header) ? kOpened : kTempFileUnusable;
}

InitCode CompressedImage::startPass(CompressionFormat format, const std::string& identity,
                                    std::unique_ptr<StreamDecoder>& decoder, std::unique_ptr<ImageFile>& file) {
  decoder = StreamDecoder::create(format);
  if (!decoder) {
    log_.line(u"vsimgpvd no %s decoder in this build\n", compressionName(format));
    return kUnknownFormat;
  }
  file = makeIndexFile_();
  const auto size = static_cast<uint32_t>(identity.size());
  // The identity sits right after the fixed-size header, and the payload starts at
  // payloadOffsetFor(its size). The header itself is written only after the pass.
  if (!file || file->writeAt(identity.data(), IndexHeader::kSize, size) != size) {
    log_.line(u"vsimgpvd cannot make a file for the index\n");
    return kTempFileUnusable;
  }
  return kOpened;
}

bool CompressedImage::serve(CompressionFormat format, std::unique_ptr<ImageFile> file, const IndexHeader& header) {
  if (header.kind == IndexHeader::Kind::DataCopy) {
    // A decompressed copy needs no decoder: its bytes are read straight from the payload offset.
    data_ = std::make_unique<DecompressedImage>(std::move(file), header.payloadOffset, header.dataSize);
    return true;
  }
  auto indexed = std::make_unique<IndexedImage>(log_, parts_, std::move(file), header);
  // A failed prepare leaves data_ unset and makes open return kOutOfMemory.
  if (!indexed->prepare(format)) return false;
  data_ = std::move(indexed);
  return true;
}

}  // namespace vsimgpvd
