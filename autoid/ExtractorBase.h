#pragma once
// A per-channel consumer of zero-crossing times that turns one detection into an
// identification with the help of a loaded classifier. The result record comes first
// so that the auto-ID output reads it without knowing the generation; the formatters
// look codes up through the classifier the extractor was made for.

#include <wx/string.h>

class ClassifierBase;
class PulseStats;

struct IdResult {
  PulseStats *params = nullptr;  // the detection's call parameters
  int id = 0;                    // class index, -1 none
  int alternate1 = 0;
  int alternate2 = 0;
  float score = 0;
  int matching = 0;  // analysed pulses (or calls) that voted for the id
  int analysed = 0;  // pulses (or calls) classified in the detection
};

struct PulseParams;

// The statistics JSON of a result with its call parameters, its class indexes those of
// classifier (null: no codes), empty when nothing was analysed.
wxString FormatIdJson(const IdResult &result, const PulseParams &params, ClassifierBase *classifier);

class ExtractorBase {
public:
  // classifier: the one whose class indexes the results hold (null: codes read empty);
  // it must outlive the extractor.
  explicit ExtractorBase(ClassifierBase *classifier) : codes_(classifier) {}
  virtual ~ExtractorBase() {}
  virtual void Start(int divRatio) {}
  virtual void AddCrossing(double timeUs) {}
  virtual void Finish() {}
  virtual int GetCallCount() { return 0; }
  virtual int GetCallClass(int i) { return 0; }
  virtual double GetCallTime(int i) { return 0.0; }

  // Valid pulses measured so far in the detection.
  int GetParamCount() const;
  // Codes of the alternates joined by ",", empty without an id.
  wxString GetAlternates() const;
  // The statistics JSON of the detection, empty when nothing was analysed.
  wxString FormatIdJson() const;

  IdResult result;

protected:
  // Every field 0 except the parameter record.
  void ResetResult();

private:
  ClassifierBase *codes_;
};
