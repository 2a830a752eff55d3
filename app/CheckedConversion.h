#pragma once
// The framework turns a narrow text into a wide one (and back) through its locale
// converter; when the buffer for the result cannot be allocated it hands back a null
// buffer with the text's length, which its string class then reads as a C string. With
// this converter in its place such a failed allocation is a std::bad_alloc, which a
// worker ends as a batch that ran out of memory, rather than a null read.

#include <wx/strconv.h>

class CheckedConversion : public wxMBConv {
public:
  // inner: the converter whose work is done; not owned, outlives this one.
  explicit CheckedConversion(const wxMBConv *inner) : inner_(inner) {}

  size_t ToWChar(wchar_t *dst, size_t dstLen, const char *src, size_t srcLen = wxNO_LEN) const override;
  size_t FromWChar(char *dst, size_t dstLen, const wchar_t *src, size_t srcLen = wxNO_LEN) const override;
  size_t GetMBNulLen() const override { return inner_->GetMBNulLen(); }
  size_t GetMaxCharLen() const override { return inner_->GetMaxCharLen(); }
  wxMBConv *Clone() const override { return new CheckedConversion(inner_); }

private:
  const wxMBConv *inner_;
};

// Puts a CheckedConversion in front of the framework's locale converter and of the file
// name converter start-up chose, once, before any thread but the main one runs.
void UseCheckedConversion();
