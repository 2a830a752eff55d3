#include "storage/FftwLock.h"

namespace {
// Guarded by ZcFilterBankMutex(). Each build function runs once, so that a
// second table set (or a test's own build) never stands in for the banks.
bool g_zcBanksBuilt = false;
void (*g_builds[8])(void*) = {};
int g_buildCount = 0;
}  // namespace

wxMutex& FftwMutex() {
    // Function-local so that an FFT kit built during static initialisation
    // still finds a constructed mutex.
    static wxMutex mutex(wxMUTEX_DEFAULT);
    return mutex;
}

float* FftwMallocLocked(size_t bytes) {
    wxMutexLocker lock(FftwMutex());
    return static_cast<float*>(fftwf_malloc(bytes));
}

void FftwFreeLocked(void* buffer) {
    if (!buffer) return;
    wxMutexLocker lock(FftwMutex());
    fftwf_free(buffer);
}

fftwf_plan FftwPlanR2CLocked(int n, float* in, fftwf_complex* out) {
    wxMutexLocker lock(FftwMutex());
    return fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
}

fftwf_plan FftwPlanC2RLocked(int n, fftwf_complex* in, float* out) {
    wxMutexLocker lock(FftwMutex());
    return fftwf_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE);
}

void FftwDestroyPlanLocked(fftwf_plan plan) {
    if (!plan) return;
    wxMutexLocker lock(FftwMutex());
    fftwf_destroy_plan(plan);
}

wxMutex& ZcFilterBankMutex() {
    static wxMutex mutex(wxMUTEX_DEFAULT);
    return mutex;
}

bool ZcFilterBanksBuildOnce(void (*build)(void* context), void* context) {
    wxMutexLocker lock(ZcFilterBankMutex());
    for (int i = 0; i < g_buildCount; ++i)
        if (g_builds[i] == build) return false;
    build(context);
    if (g_buildCount < 8) g_builds[g_buildCount++] = build;
    g_zcBanksBuilt = true;
    return true;
}

bool ZcFilterBanksBuilt() {
    wxMutexLocker lock(ZcFilterBankMutex());
    return g_zcBanksBuilt;
}
