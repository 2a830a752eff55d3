#pragma once
// The bytes of one classifier package member as its reader asks for them. Held whole
// (from memory: fuzzing, tests, a stream read before), or pulled from the archive only
// as far as the reader's counts reach: a member is then judged by its head before the
// rest is inflated, and one that holds more than its content is found out a chunk past
// that content, not at the end of gigabytes of padding.
//
// A reader asks Has(end) before it touches bytes below end; Data() may move on every
// Has, so it keeps offsets, never pointers, across one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class wxInputStream;

// The most a model member may inflate to: far above any real model (a few megabytes),
// it bounds what a packed bomb can cost.
constexpr size_t kMaxModelMemberBytes = size_t(512) << 20;

class MemberBytes {
public:
  // Reads up to n bytes into the buffer given; 0 at the member's end. Sets *failed when
  // the archive could not deliver (a damaged or truncated member).
  using Pull = std::function<size_t(uint8_t *buffer, size_t n, bool *failed)>;

  // The whole member, borrowed: it must outlive this.
  MemberBytes(const uint8_t *data, size_t size);
  // Pulled, never more than cap bytes: counts that reach past it are refused unread.
  MemberBytes(Pull pull, size_t cap);
  MemberBytes(const MemberBytes &) = delete;
  MemberBytes &operator=(const MemberBytes &) = delete;

  // Whether the member holds at least end bytes; pulls what is missing. False when it
  // ends before, could not be read, or end lies past the cap.
  bool Has(uint64_t end);
  // Whether the member holds any byte at or past end (pulling at most a chunk more, the
  // cap notwithstanding).
  bool HoldsBytesFrom(uint64_t end);
  const uint8_t *Data() const { return whole_ ? whole_ : buffer_.data(); }
  // The bytes held so far (all of them when the member was given whole).
  size_t Size() const { return whole_ ? wholeSize_ : buffer_.size(); }
  bool ReadFailed() const { return failed_; }
  // A check reached past the cap: the counts ask for more than a member may hold.
  bool PastCap() const { return pastCap_; }

private:
  bool PullTo(uint64_t end);

  const uint8_t *whole_ = nullptr;
  size_t wholeSize_ = 0;
  Pull pull_;
  size_t cap_ = 0;
  std::vector<uint8_t> buffer_;
  bool ended_ = false, failed_ = false, pastCap_ = false;
};

// A stream over a member's bytes that pulls them as it is read, for readers that take a
// stream (the cluster models). Its length is unknown while the member is pulled. It
// borrows the member.
std::unique_ptr<wxInputStream> MemberStream(MemberBytes &bytes);
