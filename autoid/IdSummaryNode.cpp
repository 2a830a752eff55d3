/*
 * Keeps the ID summary as a tree whose children hang in a doubly linked list sorted by name. Add
 * walks a folder path down from the node it is called on, making missing nodes and counting the
 * decision on each node it passes. Only the root records the deepest level, and that level pads
 * every row so the class columns line up. Write emits the header on the root and then each node in
 * pre-order; each row builds a PresenceModel from that node's class counts.
 */
#include "autoid/IdSummaryNode.h"

#include <algorithm>

#include "autoid/ClassifierBase.h"
#include "autoid/PresenceModel.h"
#include "foundation/MetaForm.h"
#include "foundation/ProgramVersion.h"
#include "foundation/TextNumber.h"

namespace {

// ROC indexes 0 to 2 name a sensitivity setting; any other index adds nothing to the header.
const char *SensitivityLabel(int roc) {
  switch (roc) {
    case 0: return " S/A:-1";
    case 1: return " S/A: 0";
    case 2: return " S/A:+1";
    default: return "";
  }
}

// Folder names are always quoted; a quote inside one is doubled so the columns hold.
wxString QuotedName(const wxString &name) {
  wxString doubled = name;
  doubled.Replace("\"", "\"\"");
  return "\"" + doubled + "\"";
}

}  // namespace

IdSummaryNode::IdSummaryNode(int classCount) : root_(this) {
  // A negative class count still leaves the NoID and Noise counters.
  counters_.assign(static_cast<size_t>(std::max(classCount, 0)) + 2, 0);
}

IdSummaryNode::IdSummaryNode(IdSummaryNode *parent, const wxString &name)
    : root_(parent->root_), parent_(parent), depth_(parent->depth_ + 1), name_(name) {
  counters_.assign(parent->counters_.size(), 0);
  root_->maxDepth_ = std::max(root_->maxDepth_, depth_);
  IdSummaryNode *after = parent->lastChild_;
  while (after && after->name_.compare(name) > 0) after = after->previous_;
  previous_ = after;
  next_ = after ? after->next_ : parent->firstChild_;
  (previous_ ? previous_->next_ : parent->firstChild_) = this;
  (next_ ? next_->previous_ : parent->lastChild_) = this;
}

IdSummaryNode::~IdSummaryNode() {
  IdSummaryNode *child = firstChild_;
  while (child) {
    // The next sibling is read before the child is deleted; the child's own destructor frees its
    // subtree.
    IdSummaryNode *next = child->next_;
    delete child;
    child = next;
  }
}

void IdSummaryNode::Add(const wxArrayString &path, int index) {
  // Checked once, because every node copies its counter count from its parent.
  if (index < 0 || index >= GetCounterCount()) return;
  IdSummaryNode *node = this;
  ++node->counters_[index];
  for (const wxString &component : path) {
    IdSummaryNode *child = node->firstChild_;
    while (child && child->name_ != component) child = child->next_;
    if (!child) child = new IdSummaryNode(node, component);
    node = child;
    ++node->counters_[index];
  }
}

void IdSummaryNode::Write(ClassifierBase &classifier, const wxString &displayName,
                          const std::function<void(const wxString &)> &write) const {
  const std::vector<int> columns = EnabledClassesInCodeOrder(classifier);
  const int maxDepth = GetMaxDepth();
  if (depth_ == 0) {
    write(wxString("NOCTIVAGRANT ") + kProgramVersion + "\r\n");
    wxString header = CsvQuoteCell(displayName + SensitivityLabel(classifier.GetRocIndex()));
    // The maxDepth empty cells match the name and "*" cells of each row: with maxDepth 2, the
    // first code falls in the fourth cell on both lines.
    header += wxString(',', static_cast<size_t>(maxDepth));
    for (int c : columns) header += "," + CsvQuoteCell(classifier.GetClassCode(c));
    header += ",,NOID,NOISE,,Presence P-Values:";
    for (int c : columns) header += "," + CsvQuoteCell(classifier.GetClassCode(c));
    write(header + "\r\n");
  }
  // Pre-order without recursion: a deep folder tree must not exhaust the stack.
  const IdSummaryNode *node = this;
  while (node) {
    node->WriteRow(classifier, columns, maxDepth, write);
    if (node->firstChild_) {
      node = node->firstChild_;
      continue;
    }
    while (node && node != this && !node->next_) node = node->parent_;
    node = node && node != this ? node->next_ : nullptr;
  }
}

void IdSummaryNode::WriteRow(ClassifierBase &classifier, const std::vector<int> &columns, int maxDepth,
                             const std::function<void(const wxString &)> &write) const {
  const int classes = GetCounterCount() - 2;
  wxString row(',', static_cast<size_t>(depth_));
  row += QuotedName(name_) + ",";
  for (int d = depth_; d < maxDepth; ++d) row += "\"*\",";
  for (int c : columns) {
    // Classes beyond the counters read as 0, and a zero count leaves its cell empty.
    const int32_t count = c < classes ? counters_[c] : 0;
    row += count > 0 ? nv::FormatC("%d,", count) : wxString(",");
  }
  row += nv::FormatC(",%d,%d,,,", counters_[classes], counters_[classes + 1]);
  std::vector<int32_t> counts(static_cast<size_t>(std::max(classifier.GetClassCount(), 0)), 0);
  // The presence model reads one counter per classifier class, so the copy is padded with zeros
  // when the counters are fewer.
  for (size_t c = 0; c < counts.size() && static_cast<int>(c) < classes; ++c) counts[c] = counters_[c];
  const PresenceModel model(classifier, counts.data());
  for (int i = 0; i < model.GetEnabledCount(); ++i) row += nv::FormatC("%9.7f,", model.GetPresence(i));
  write(row + "\r\n");
}
