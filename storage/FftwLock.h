// The process-wide locks of the signal code.
//
// FFTW's planner and its aligned allocator share global state and are not
// thread-safe; only fftwf_execute on distinct plans may run concurrently.
// So every fftwf_malloc / fftwf_free / plan creation / fftwf_destroy_plan in
// the program happens while FftwMutex() is held, and execution never takes it.
// The one place that does so is FftwTransform (storage/FftwTransform.h), which
// makes every plan with FFTW_ESTIMATE (measuring would make results and
// start-up time depend on the machine's load).
//
// The zero-crossing synthesis filter banks are built once per process by the
// first zero-crossing reader; ZcFilterBankMutex() and the built flag guard
// that build. The build must not take FftwMutex(): it executes plans its
// reader made beforehand, so the two locks are never held together.
#pragma once

#include <wx/thread.h>

// Plain (non-recursive) mutex; lives until the process ends.
wxMutex &FftwMutex();

// FFTW ends the process when one of its own allocations fails. Called with the lock
// held before a transform of n points is planned: false when the memory its planner
// takes for it (its tables, far less than this) cannot be had right now, so the plan is
// not tried and the caller's out-of-memory path reports the shortage instead.
bool FftwRoomToPlanLocked(int n);
// The planner takes its small pieces from the calling thread's own heap, which the C
// library makes at the thread's first allocation and which takes much address space at
// once. A thread that will plan makes that heap before its first input: false when it
// cannot, so that the shortage is reported there, not met inside the planner.
bool FftwPrepareThread();

// Filter-bank build lock: plain mutex and the flag it guards.
wxMutex &ZcFilterBankMutex();
// Runs build() once per process under ZcFilterBankMutex(): the first caller
// builds, every later (or concurrent) caller waits for it and then returns.
// Returns true for the caller that ran build(). Distinct build functions are
// distinct builds (at most eight).
bool ZcFilterBanksBuildOnce(void (*build)(void *context), void *context);
// True once a build has finished (read under the mutex).
bool ZcFilterBanksBuilt();
