/*
 * Stage text is read and replaced under a mutex as a fresh copy; progress is a lock-free atomic
 * float.
 */
#include "training/ClusterJobStatus.h"

wxString ClusterJobStatus::Text() const {
  wxMutexLocker hold(textLock_);
  return wxString(text_.wc_str());
}

void ClusterJobStatus::BeginStage(const wxString &text) {
  {
    wxMutexLocker hold(textLock_);
    text_ = wxString(text.wc_str());
  }
  progress_.store(0.0f);
}

void ClusterJobStatus::AddProgress(float step) {
  float was = progress_.load();
  // A failed exchange reloads `was`, so the add retries until no other thread added in between.
  while (!progress_.compare_exchange_weak(was, was + step)) {
  }
}
