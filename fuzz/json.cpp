// JSON text from metadata values: parse, print, and the print must parse
// back to itself.
#include "foundation/JsonValue.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const wxString text = wxString::FromUTF8(reinterpret_cast<const char *>(data), size);
  JsonValue v;
  if (!v.Parse(text)) return 0;
  const wxString printed = v.ToString();
  JsonValue again;
  if (!again.Parse(printed) || again.ToString() != printed) abort();
  v.Find("{a}[0]{b}", false);
  return 0;
}
