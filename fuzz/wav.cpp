// A WAV, Q4V or AIFF file from memory: open, read every frame, seek, read
// again. Damaged input may be refused (with a reason) but never crash, hang,
// read out of bounds or break the reader's promises.
#include "ReaderPasses.h"
#include "foundation/VirtualFile.h"
#include "storage/FileWav.h"
#include "storage/ReaderSettings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReaderSettings settings;
  settings.gpsFuzz = size % 2 ? 0.001 : 0;
  settings.removeDc = size % 3 == 0;
  FileWav reader(wxFileName("fuzz.wav"), std::make_unique<VirtualFile>(std::vector<uint8_t>(data, data + size)),
                 settings, static_cast<int>(size % 5 == 0));
  if (!reader.IsOk()) {
    FuzzCheck(!reader.GetError().empty());
    return 0;
  }
  FuzzCheck(reader.GetTimeExpansion() >= 1);
  ReadThroughTwice(reader);
  return 0;
}
