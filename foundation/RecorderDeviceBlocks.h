// Decoding of the recorder's device-parameter blocks inside a "qbmd" chunk
// (sub-chunk 16: "CB4P" or "CB3P"; sub-chunk 17: a third layout) into the
// model, microphone names, per-channel audio-settings JSON and high-pass
// text of a RecordingInfo. The blocks themselves are kept by the reader.
//
// One decoder lives for one chunk read: Reset, Decode per block, Apply.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

class RecordingInfo;

class RecorderDeviceBlocks {
public:
  RecorderDeviceBlocks();
  void Reset();

  // One block as read. A "CB4P" or "CB3P" block may set the record's
  // compression text and, when the record has no position yet, its
  // position (rounded to fuzzStep). Blocks that match no layout are ignored.
  void Decode(uint16_t id, const uint8_t *data, size_t size, RecordingInfo &info, double fuzzStep);

  // With a fuzz step other than 0, the position a "CB4P" or "CB3P" block
  // carries is rounded to it in place, so that the kept copy written into
  // every output is no more exact than the fuzz; other blocks, a block whose
  // position is no place, and any block with a step of 0, stay byte for byte.
  static void FuzzPosition(uint16_t id, uint8_t *data, size_t size, double fuzzStep);

  // After the last sub-chunk: when a "CB4P" or "CB3P" block gave a model,
  // sets the record's model, audio settings and high-pass text.
  void Apply(RecordingInfo &info) const;

  // The microphone name of a type code.
  static wxString MicName(int type);

private:
  struct Channel {
    double highPass;  // Hz
    double gain;      // dB
    bool preamp;
    int micType;
    int trigLevel;  // 0 = trigger off
    double trigWindow;
    double trigMaxLength;
    double trigMinFreq;  // Hz
    double trigMaxFreq;  // Hz
    double trigMinDur;   // s
    double trigMaxDur;   // s
  };

  // Offsets of the values every layout carries.
  struct Layout {
    size_t highPass[2];
    size_t gain[2];
    size_t rate;
    size_t mode;
    size_t trigMinFreq[2];
    size_t trigMaxFreq[2];
    size_t trigMinDur[2];
    size_t trigMaxDur[2];
    size_t trigLevel[2];
    size_t trigWindow[2];
    size_t trigMaxLength[2];
    double windowScale;  // stored value times this
  };

  void DecodeCommon(const uint8_t *data, size_t size, const Layout &layout);
  void DecodeCb4p(const uint8_t *data, size_t size, RecordingInfo &info, double fuzzStep);
  void DecodeCb3p(const uint8_t *data, size_t size, RecordingInfo &info, double fuzzStep);
  static void FallbackPosition(int16_t lat100, int16_t lon100, RecordingInfo &info, double fuzzStep);
  // Offset of the latitude of a block that carries a position (the longitude
  // follows it), or 0 for one that carries none.
  static size_t PositionOffset(uint16_t id, const uint8_t *data, size_t size);
  wxString ChannelObject(const Channel &c, bool withTrigger, const char *maxFreqFormat) const;

  Channel channel_[2];
  long rate_;
  int mode_;
  wxString model_;
  bool ultrasonic_;
  bool readCb4p_;
  bool readFirstForm_;  // a "CB3P" or id-17 block
};
