#pragma once
// The bytes of a trained classifier member and their way to disk. The members travel
// in packages to other machines, so their layout is fixed whatever this one is:
// int32 big-endian, float32 little-endian, texts as an int32 length and the bytes.
// The classifier refuses a text longer than 255 bytes, so such a name fails here,
// before a member that would never load is written.

#include <cstdint>
#include <vector>

#include <wx/string.h>

class TrainingMember {
public:
  void Magic(const char *four);
  void Int(int32_t value);
  void Float(float value);
  // False (nothing added) when the name is too long for the classifier.
  bool Text(const wxString &text);

  const std::vector<uint8_t> &Bytes() const { return bytes_; }

private:
  std::vector<uint8_t> bytes_;
};

// Writes the member as "name" in folder: false with the message and its reason when it
// cannot be written whole (no partial member is left under the name).
bool WriteTrainingMember(const wxString &folder, const char *name, const TrainingMember &member, wxString *error);
