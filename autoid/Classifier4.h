#pragma once
// The second-generation classifier: two cluster models trained by the batch, one on
// whole detections (the pass) and one on single calls, plus the tables trained from
// their results that map clusters to species classes (call scores with per-class call
// templates, pass scores, confusion counts of the classifier's own decisions). A
// detection is decided from the nearest clusters of its pass and of each of its calls.
//
// Members arrive one by one from the package; each is parsed whole from memory and
// only committed when it parsed, so a damaged member leaves the earlier state intact
// and reports one text. Read-only after LoadSettings: the decision writes only the
// caller's Decision4.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/ZcPulseSegmenter.h"
#include "autoid/ClassifierBase.h"
#include "autoid/MemberBytes.h"
#include "autoid/SpeciesMap.h"
#include "cluster/ClusterModel.h"

// A class slot's time-frequency image: rows are time, columns frequency.
struct CallTemplate {
  float baseHz = 0;    // frequency of column 0
  float hzPerBin = 0;  // per column
  float secondsPerRow = 0;
  int width = 0;
  int rows = 0;
  std::vector<float> cells;  // rows x width, row-major
};

// The three nearest clusters of one vocalisation, nearest first; class -1 where the
// model had nothing to offer.
struct ClusterMatch {
  int classes[3] = {-1, -1, -1};
  int clusters[3] = {-1, -1, -1};
  float distances[3] = {0, 0, 0};
};

struct CallMatch {
  ClusterMatch match;
  double startSeconds = 0;  // of the call's first pulse
};

// One detection's decision, and the per-class sums it was made from (kept between
// detections so that deciding allocates nothing once they have grown).
struct Decision4 {
  int id = -1, alternate1 = -1, alternate2 = -1;
  float score = 0;
  int matching = 0;  // matched calls of the id's class
  int analysed = 0;  // calls seen (pulses of the pass when it stopped early)
  int agreeingCalls = 0, agreeingSlots = 0;
  int terms = 0;                    // scored calls plus the pass term
  std::vector<int> callSlots;       // matched calls: slot
  std::vector<double> callTimesUs;  // and time
  std::vector<float> sums;          // per class
  std::vector<int> matched;         // per class
  void Reset();
};

class Classifier4 : public ClassifierBase {
public:
  static constexpr int kMaxClasses = 256;
  // The clusters a member names: the distinct nearest clusters of a training batch, a few
  // thousand at most; the bound keeps a member of empty names from costing gigabytes.
  static constexpr int kMaxMemberClusters = 1 << 22;
  // Training fills 20 slots per class; the bound keeps the slot tables small.
  static constexpr int kMaxSlots = 256;
  static constexpr int kMaxMatchedCalls = 8192;

  // Its two models are read for the batch's global mode (0 bats, else audible): a model
  // trained for the other kind of recording is refused.
  explicit Classifier4(int globalMode = 0);
  Classifier4(const Classifier4 &) = delete;
  Classifier4 &operator=(const Classifier4 &) = delete;

  bool IsOk() override;
  int GetClassCount() override { return classCount_; }
  wxString GetClassCode(int c) override;
  wxString GetClassName(int c) override;
  wxString GetClassAltName(int c) override;
  int GetSortedClass(int position) override;
  using ClassifierBase::LoadSettings;
  int LoadSettings(const ClassifierSettingReader &read) override;
  void SelectRoc(int rocIndex) override;
  bool IsConfigured() override { return configured_; }
  int GetVersion() override { return version_; }
  bool IsClassEnabled(int c) override;
  int GetRocIndex() override { return roc_; }
  int GetRocIndexFor(int) override { return roc_; }
  int GetMatrix(int trueClass, int reportedClass, int step) override;
  int GetMatrixTotal(int trueClass) override;
  int GetSlotClass(int slot) override;
  int GetSlotIndex(int slot) override;
  int GetSlotCount(int c) override;
  // A CallTemplate, null for an empty slot.
  const void *GetTemplate(int c, int slot) override;

  // Reads one package member; true when it was taken, false with the refusal in *reason
  // (when given; emptied when it was taken). What was read before stays as it was.
  bool LoadMember(const std::string &name, wxInputStream &in, wxString *reason);
  bool LoadMemberBytes(const std::string &name, const uint8_t *data, size_t size, wxString *reason);
  // The same from a member pulled as far as its counts reach (the package loader); a
  // member that holds bytes past its content is refused.
  bool LoadMember(const std::string &name, MemberBytes &bytes, wxString *reason);
  // The last member read failed because memory could not be had, not for its content.
  bool RanOutOfMemory() const { return outOfMemory_; }
  // Judges a member from its first bytes (the whole member's when it is shorter) and the
  // size the archive states for it (-1: unknown), before the rest is inflated: false
  // with the refusal in *reason (when given) when they already show it cannot be read.
  bool JudgeMemberHead(const std::string &name, const uint8_t *head, size_t size, int64_t statedSize, wxString *reason);
  // The four bytes a member of that name begins with; null for a name that is no member.
  static const char *MemberMagic(const std::string &name);
  // The map the classes are named from whenever a member is read and RebuildNames is
  // called; null (as made) leaves them unnamed. It must outlive those calls.
  void SetSpeciesMap(const std::vector<SpeciesMapEntry> *map) { speciesMap_ = map; }
  // Class names and the sorted order again from the species map as it stands: the
  // loader calls it once all members are in, as the map may come after calls.dat.
  void RebuildNames();

  int FindCallCluster(const std::string &name) const;
  float GetCallScore(int c, int callCluster) const;
  int MatchCallSlot(const int passClasses[3], const int callClasses[3], const int callClusters[3],
                    const float callDistances[3], int &agreeingCalls, int &agreeingSlots) const;

  // The decision once the pass and its calls have met their models. pass null: the
  // detection had no pass. passPulses: the pass's measured pulse count, reported when
  // a poor pass match ends the decision early.
  void Decide(const ClusterMatch *pass, int passPulses, const std::vector<CallMatch> &calls, Decision4 &out) const;

  // Names of the two models' classes; empty past the end.
  const std::string &CallModelName(int i) const;
  const std::string &PassModelName(int i) const;
  int SlotsPerClass() const { return slotCount_; }
  ClusterModel *CallModel() { return callModel_.get(); }
  ClusterModel *PassModel() { return passModel_.get(); }
  const ClusterModel *CallModel() const { return callModel_.get(); }
  const ClusterModel *PassModel() const { return passModel_.get(); }
  ClusterSettings &CallSettings() { return callSettings_; }
  ClusterSettings &PassSettings() { return passSettings_; }

  // The segmenters' limits of every extractor: calls on the call model's own limits
  // and one pulse, the pass on the batch's limits with a 15 s gap. Set once on the main
  // thread before any worker starts; extractors only read them.
  void ConfigureExtractors(const ZcSegmenterLimits &batch);
  const ZcSegmenterLimits &CallLimits() const { return callLimits_; }
  const ZcSegmenterLimits &PassLimits() const { return passLimits_; }

private:
  struct ConfusionMatrix {
    bool present = false;
    int n = 0;
    std::vector<int32_t> counts;  // n x n, row = true class
  };

  // Keeps the refusal of the member being read; false, as every read that fails returns.
  bool Fail(const char *text);
  // A public read's result, with the refusal it kept handed to *reason (when given).
  bool Outcome(bool taken, wxString *reason);
  bool JudgeMemberHeadOf(const std::string &name, const uint8_t *head, size_t size, int64_t statedSize);
  bool LoadMemberOf(const std::string &name, MemberBytes &bytes);
  // Each reads its member from the start and says in *used where its content ended.
  bool LoadCalls(MemberBytes &bytes, uint64_t *used);
  bool LoadPass(MemberBytes &bytes, uint64_t *used);
  bool LoadMatrix(int which, MemberBytes &bytes, uint64_t *used);
  bool LoadModel(bool call, MemberBytes &bytes, uint64_t *used);

  wxString failure_;  // of the member being read
  bool outOfMemory_ = false;
  const std::vector<SpeciesMapEntry> *speciesMap_ = nullptr;
  int globalMode_ = 0;
  ClusterSettings passSettings_, callSettings_;
  std::unique_ptr<ClusterModel> passModel_, callModel_;
  std::vector<std::string> callModelNames_, passModelNames_;

  bool callsLoaded_ = false;
  int classCount_ = 0, callClusterCount_ = 0, slotCount_ = 0;
  std::vector<float> callScores_;  // C x K
  std::vector<std::string> codes_;
  std::vector<std::string> slotNames_;   // C x (S + 1)
  std::vector<CallTemplate> templates_;  // C x S
  std::vector<uint8_t> hasTemplate_;
  std::vector<std::string> callClusterNames_;
  std::unordered_map<std::string, int> slotIndex_, callClusterIndex_, passClusterIndex_;

  int passClassCount_ = 0, passClusterCount_ = 0;
  std::vector<float> passScores_;  // pass classes x pass clusters
  std::vector<std::string> passClassNames_, passClusterNames_;

  ConfusionMatrix matrices_[3];
  std::vector<std::string> names_, altNames_;
  std::vector<int> sorted_;

  ZcSegmenterLimits callLimits_, passLimits_;
  int version_ = 10;
  bool configured_ = false;
  std::vector<uint8_t> enabled_;
  int roc_ = 0;
  std::vector<int64_t> adjusted_;  // C x C; rows of large counts may pass 32 bits
  std::vector<int64_t> totals_;
};
