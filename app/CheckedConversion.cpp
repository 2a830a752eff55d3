#include "app/CheckedConversion.h"

#include <new>

// The framework asks for a result's length with no buffer and a length of 0; a buffer
// that is missing although a length is given is one whose allocation failed.
size_t CheckedConversion::ToWChar(wchar_t *dst, size_t dstLen, const char *src, size_t srcLen) const {
  if (!dst && dstLen != 0) throw std::bad_alloc();
  return inner_->ToWChar(dst, dstLen, src, srcLen);
}

size_t CheckedConversion::FromWChar(char *dst, size_t dstLen, const wchar_t *src, size_t srcLen) const {
  if (!dst && dstLen != 0) throw std::bad_alloc();
  return inner_->FromWChar(dst, dstLen, src, srcLen);
}

void UseCheckedConversion() {
  static CheckedConversion *checked = nullptr;
  if (checked) return;
  // The framework's own converter stays alive for the process: it does the work.
  wxMBConv *original = &wxConvLibc;
  checked = new CheckedConversion(original);
  wxConvLibcPtr = checked;
  if (wxConvCurrent == original) wxConvCurrent = checked;
  // File names go through the converter start-up chose for them.
  if (wxConvFileName == original)
    wxConvFileName = checked;
  else if (wxConvFileName)
    wxConvFileName = new CheckedConversion(wxConvFileName);
}
