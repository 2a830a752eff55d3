#pragma once
// The ID summary of a batch: a tree of the output folders, each node counting the
// auto-ID decisions of its folder and of every folder below it (one counter per class,
// then NoID, then Noise). The auto-ID outputs add to it under the process-wide shared
// lock while the batch runs; after the last worker has ended the batch writes it as
// "idsummary.csv", one row per node in pre-order, with the presence estimates of each
// enabled species (PresenceModel).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>

class ClassifierBase;

class IdSummaryNode {
public:
  // The root, with counters for classCount classes plus NoID and Noise.
  explicit IdSummaryNode(int classCount);
  // A folder below parent, placed after the children whose names compare less or equal.
  IdSummaryNode(IdSummaryNode *parent, const wxString &name);
  ~IdSummaryNode();
  IdSummaryNode(const IdSummaryNode &) = delete;
  IdSummaryNode &operator=(const IdSummaryNode &) = delete;

  // One decision: counter index + 1 here and on every node along path (folder names,
  // compared exactly), made where missing. An index out of range counts nowhere.
  void Add(const wxArrayString &path, int index);

  // This node's rows and those below it; on the root first the two header lines.
  // displayName: the classifier's name as shown.
  void Write(ClassifierBase &classifier, const wxString &displayName,
             const std::function<void(const wxString &)> &write) const;

  // The deepest node made so far in this node's tree.
  int GetMaxDepth() const { return root_->maxDepth_; }
  int GetCounterCount() const { return static_cast<int>(counters_.size()); }
  int32_t GetCounter(int index) const { return counters_[index]; }

private:
  void WriteRow(ClassifierBase &classifier, const std::vector<int> &columns, int maxDepth,
                const std::function<void(const wxString &)> &write) const;

  IdSummaryNode *root_;
  IdSummaryNode *parent_ = nullptr;
  IdSummaryNode *next_ = nullptr, *previous_ = nullptr;
  IdSummaryNode *firstChild_ = nullptr, *lastChild_ = nullptr;
  int depth_ = 0;
  int maxDepth_ = 0;  // the root's only
  wxString name_;
  std::vector<int32_t> counters_;
};
