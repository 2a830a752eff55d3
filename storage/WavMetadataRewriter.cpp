/*
 * The reader's chunk walk calls SetContainer, NoteGuano, NoteQbmd and NoteWalkEnd before Rewrite.
 * Rewrite updates the two places, the walk end and the chunk count from what it wrote, so a later
 * Rewrite on the same object works without a new walk.
 */
#include "storage/WavMetadataRewriter.h"

#include "foundation/ByteView.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/RecordingInfo.h"
#include "foundation/VirtualFile.h"

#include <vector>

namespace {

// A place of -1 means no chunk, so negative positions are refused before any seek.
bool SeekFile(VirtualFile &file, int64_t position) { return position >= 0 && file.Seek(position); }

}  // namespace

void WavMetadataRewriter::SetContainer(int64_t sizeField, bool bigEndian) {
  sizeField_ = sizeField;
  bigEndian_ = bigEndian;
}

void WavMetadataRewriter::NoteGuano(int64_t start, int index) { guan_ = {start, index}; }

void WavMetadataRewriter::NoteQbmd(int64_t start, int index) { qbmd_ = {start, index}; }

void WavMetadataRewriter::NoteWalkEnd(int64_t position, int chunkCount) {
  walkEnd_ = position;
  chunkCount_ = chunkCount;
}

void WavMetadataRewriter::PutChunkSize(uint8_t *at, uint32_t size) const {
  // Big-endian puts the high byte first: 0x0102 becomes 00 00 01 02 for AIFF and 02 01 00 00
  // otherwise.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(bigEndian_ ? size >> (24 - 8 * i) : size >> (8 * i));
}

bool WavMetadataRewriter::Rewrite(VirtualFile &file, GuanoMetadata &meta, RecordingInfo &info) {
  const int64_t resume = file.Tell();
  const int last = chunkCount_ - 1;
  // Counts as at the end when the chunk is the last one walked, or the second to last with the
  // other metadata chunk last. With chunkCount_ 5, qbmd at 3 and guan at 4, neither chunk is
  // retired.
  auto atEnd = [&](int index, int other) {
    return index >= 0 && (index == last || (index == last - 1 && other == last));
  };
  bool ok = true;
  // Metadata chunks in the middle of the file are retired in place.
  auto retire = [&](Place &place) {
    if (place.start < 0) return;
    // Only the id is overwritten, so the size stays and a walk skips the chunk. Resetting the
    // place keeps it out of the search for a start below.
    if (SeekFile(file, place.start) && file.Write("junk", 4) == 4)
      place = Place();
    else
      ok = false;
  };
  if (qbmd_.index >= 0 && !atEnd(qbmd_.index, guan_.index)) retire(qbmd_);
  if (guan_.index >= 0 && !atEnd(guan_.index, qbmd_.index)) retire(guan_);

  // Rewrite over the metadata chunks already at the end, so that the file
  // does not grow with every call.
  int64_t start = walkEnd_;
  int index = chunkCount_;
  // Takes the earliest metadata chunk still in place; with none, the new chunks go at walkEnd_
  // with the next index.
  for (const Place &place : {qbmd_, guan_}) {
    if (place.start >= 0 && place.start < start) {
      start = place.start;
      index = place.index;
    }
  }
  std::vector<uint8_t> out;
  meta.Compose(true);
  if (meta.ComposedLength() > 0) {
    guan_ = {start, index++};
    out.insert(out.end(), {'g', 'u', 'a', 'n'});
    out.resize(out.size() + 4);
    PutChunkSize(out.data() + out.size() - 4, static_cast<uint32_t>(meta.ComposedLength()));
    out.insert(out.end(), meta.ComposedText(), meta.ComposedText() + meta.ComposedLength());
    // Pads to an even file position. For example, start 1000 plus 8 + 13 bytes gives 1021, so a
    // zero is added.
    if ((start + static_cast<int64_t>(out.size())) % 2) out.push_back(0);
  } else {
    guan_ = Place();
  }
  info.ComposeQbmd();
  qbmd_ = {start + static_cast<int64_t>(out.size()), index++};
  const size_t qbmdAt = out.size();
  out.insert(out.end(), info.composed.begin(), info.composed.end());
  // The chunk comes composed with a little-endian size; an AIFF walk reads big-endian.
  if (bigEndian_ && info.composed.size() >= 8) {
    bool read = true;
    // Reads back the composed little-endian size and writes it again in big-endian order.
    PutChunkSize(out.data() + qbmdAt + 4, ReadU32LE(ByteView(out.data(), out.size()), qbmdAt + 4, &read));
  }
  info.AppendVoiceNoteBytes(out);
  if ((start + static_cast<int64_t>(out.size())) % 2) out.push_back(0);

  ok = ok && SeekFile(file, start) && file.Write(out.data(), out.size()) == static_cast<int64_t>(out.size());
  walkEnd_ = start + static_cast<int64_t>(out.size());
  chunkCount_ = index;
  uint8_t size[4];
  // The size counts the bytes after its own field. With sizeField_ 4 and walkEnd_ 5000, it is
  // 4992.
  PutChunkSize(size, static_cast<uint32_t>(walkEnd_ - sizeField_ - 4));
  ok = ok && SeekFile(file, sizeField_) && file.Write(size, 4) == 4;
  // Flush runs even after a failed step.
  ok = file.Flush() && ok;
  // The old position is restored whatever happened, and its result does not change ok.
  SeekFile(file, resume);
  return ok;
}
