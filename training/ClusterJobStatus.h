#pragma once
// Where the cluster stages of one batch stand, for the main thread's progress line and
// the job table: whether they run, the running stage's text and how far it got. The
// controller and the stage threads write it, the main thread polls it; the model the
// stages build knows nothing of it.

#include <atomic>

#include <wx/string.h>
#include <wx/thread.h>

class ClusterJobStatus {
public:
  // Not started (or ended and joined), running, ended and not yet joined.
  enum State { kIdle = 0, kRunning = 1, kEnded = 2 };

  State GetState() const { return static_cast<State>(state_.load()); }
  void SetState(State state) { state_.store(state); }

  // The running stage's text; a copy of its own, as another thread may set the next.
  wxString Text() const;
  // A new stage: its text, and its progress back to 0.
  void BeginStage(const wxString &text);

  // 0 to 1 over a stage (a little past 1 where its parts' shares round up).
  float Progress() const { return progress_.load(); }
  void SetProgress(float progress) { progress_.store(progress); }
  // From any stage thread at once: an atomic add, never the lock the workers take.
  void AddProgress(float step);

private:
  std::atomic<int> state_{kIdle};
  std::atomic<float> progress_{0.0f};
  mutable wxMutex textLock_;
  wxString text_;
};
