#pragma once
// The framework makes its shared thread bookkeeping lazily, in the first thread that
// starts; threads started together before it exists race to make it. Call this on the
// main thread before starting threads together: once per process, one thread is run to
// its end, after which the bookkeeping exists for good.
void PrepareThreadStarts();
