#pragma once
// The detector's published events: per channel, zero-crossing times in microseconds
// from the start of the channel's segment, written by the pulse synthesiser (bat mode)
// or the syllable tracker (audible modes) and popped by two independent readers, each
// with its own read index. The readers drain the ring once per frame, so a frame's
// writing never overwrites what they had not seen when the frame began; an entry below
// 0 ends a reader's pass. Everything restarts with the channel's segment.

#include "analysis/ZeroedArray.h"

class ZeroCrossingRing {
public:
  static constexpr int kMaxChannels = 2;
  static constexpr int kReaders = 2;

  class Channel {
  public:
    // One event. False, and nothing kept, for a time before the segment start (frame
    // 0's events fall there, one hop early by design) and when the ring is full.
    bool Append(double timeUs) {
      if (timeUs < 0) return false;
      int unread = write_ - callStart_;
      if (unread < 0) unread += capacity_;
      if (unread >= capacity_ - 1) return false;
      times_[write_] = timeUs;
      if (++write_ == capacity_) write_ = 0;
      return true;
    }
    // The reader's next event. False when it has caught up with the writer, or when it
    // popped an entry below 0.
    bool Pop(int reader, double *timeUs) {
      int &r = read_[reader];
      if (r == write_) return false;
      const double t = times_[r];
      if (++r == capacity_) r = 0;
      if (t < 0) return false;
      *timeUs = t;
      return true;
    }
    int Backlog(int reader) const { return (write_ - read_[reader] + capacity_) % capacity_; }

    // The writer's side: ring positions, so that a pulse's events can be judged and
    // trimmed where they were written.
    int WriteIndex() const { return write_; }
    double At(int position) const { return times_[position]; }
    int Back(int position, int steps) const {
      return position >= steps ? position - steps : position - steps + capacity_;
    }
    // Drops what was written since `entry`.
    void Rewind(int entry) { write_ = entry; }
    // Keeps, from `entry` on, only the events of [from, to), moved to the front.
    void KeepOnly(int entry, int from, int to) {
      int w = entry;
      for (int i = from; i != to;) {
        times_[w] = times_[i];
        if (++w == capacity_) w = 0;
        if (++i == capacity_) i = 0;
      }
      write_ = w;
    }

  private:
    friend class ZeroCrossingRing;
    ZeroedArray<double> times_;
    int capacity_ = 1;
    int write_ = 0;
    int read_[kReaders] = {0, 0};
    int callStart_ = 0;  // write index when the current frame's work began
  };

  bool Allocate(int capacity) {
    capacity_ = capacity;
    for (Channel &c : channels_) {
      c.capacity_ = capacity;
      if (!c.times_.Allocate(capacity)) return false;
    }
    return true;
  }
  int Capacity() const { return capacity_; }
  Channel &Of(int channel) { return channels_[channel]; }
  const Channel &Of(int channel) const { return channels_[channel]; }

  void Reset(int channel) {
    Channel &c = channels_[channel];
    c.write_ = c.read_[0] = c.read_[1] = c.callStart_ = 0;
  }
  // The readers have drained every channel: what is there now may be overwritten.
  void BeginCall() {
    for (Channel &c : channels_) c.callStart_ = c.write_;
  }
  void BeginCall(int channel) { channels_[channel].callStart_ = channels_[channel].write_; }

private:
  int capacity_ = 0;
  Channel channels_[kMaxChannels];
};
