#include "autoid/MemberBytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <wx/stream.h>

namespace {

// What one pull asks the archive for: the inflater's own step, so that a member whose
// content ends early is found out within this much of its end.
constexpr size_t kPullChunk = 65536;

class MemberInputStream : public wxInputStream {
public:
  explicit MemberInputStream(MemberBytes &bytes) : bytes_(bytes) {}
  wxFileOffset GetLength() const override { return wxInvalidOffset; }

protected:
  size_t OnSysRead(void *buffer, size_t size) override {
    if (size == 0) return 0;
    // One byte is enough to go on: the reader asks again for the rest.
    if (!bytes_.Has(at_ + 1)) {
      m_lasterror = bytes_.ReadFailed() ? wxSTREAM_READ_ERROR : wxSTREAM_EOF;
      return 0;
    }
    bytes_.Has(at_ + size);
    const size_t n = std::min<size_t>(size, bytes_.Size() - at_);
    std::memcpy(buffer, bytes_.Data() + at_, n);
    at_ += n;
    return n;
  }
  wxFileOffset OnSysTell() const override { return static_cast<wxFileOffset>(at_); }

private:
  MemberBytes &bytes_;
  size_t at_ = 0;
};

}  // namespace

MemberBytes::MemberBytes(const uint8_t *data, size_t size) : whole_(data), wholeSize_(size), ended_(true) {
  // An empty member given whole still reads as one, not as a pulled one.
  static const uint8_t kNothing = 0;
  if (!whole_) whole_ = &kNothing;
}

MemberBytes::MemberBytes(Pull pull, size_t cap) : pull_(std::move(pull)), cap_(cap) {}

bool MemberBytes::Has(uint64_t end) {
  if (end <= Size()) return true;
  // Counts that reach past the cap are refused from the counts alone, nothing pulled.
  if (end > cap_) {
    pastCap_ = !whole_;
    return false;
  }
  return PullTo(end);
}

bool MemberBytes::HoldsBytesFrom(uint64_t end) {
  if (end < Size()) return true;
  return end < UINT64_MAX && PullTo(end + 1);
}

bool MemberBytes::PullTo(uint64_t end) {
  if (ended_) return false;
  while (buffer_.size() < end) {
    const size_t at = buffer_.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPullChunk, end - at));
    // Grown as bytes come, never from what the member claims.
    if (buffer_.capacity() < at + want) buffer_.reserve(std::max(at + want, std::min(2 * at, cap_)));
    buffer_.resize(at + want);
    bool failed = false;
    const size_t got = pull_(buffer_.data() + at, want, &failed);
    buffer_.resize(at + got);
    if (failed) failed_ = true;
    if (got == 0 || failed) {
      ended_ = true;
      break;
    }
  }
  return !failed_ && end <= buffer_.size();
}

std::unique_ptr<wxInputStream> MemberStream(MemberBytes &bytes) {
  return std::unique_ptr<wxInputStream>(new MemberInputStream(bytes));
}
