// Inputs past a size limit, built in code rather than stored (each is a megabyte or
// more): a GUANO text and a WAV whose "guan" chunk is above the chunk limit, a package
// whose banner or species map inflates past the text member cap, and forms XML with a text node
// longer than the XML parser takes. The guano, classifier_package and forms targets
// run them once per process and the corpus replay tests run them too, so every run
// covers them; each check aborts when the limit's promise is broken.
#pragma once

#include "ClassifierPasses.h"
#include "autoid/ClassifierPackage.h"
#include "fixtures/QclFixtures.h"
#include "fixtures/RiffFixtures.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/MetaForms.h"
#include "foundation/VirtualFile.h"
#include "storage/FileWav.h"
#include "storage/ReaderSettings.h"

#include <libxml/parserInternals.h>
#include <wx/file.h>
#include <wx/filename.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace oversized_fuzz {

inline void Require(bool holds) {
  if (!holds) std::abort();
}

// A GUANO text of a few keys and a note that takes it past the chunk limit.
inline std::string GuanoTextOverLimit() {
  std::string text = "GUANO|Version:1.0\nMake:Oversized\nNote:";
  text.append(static_cast<size_t>(GuanoMetadata::kMaxChunkBytes), 'n');
  return text + "\nModel:Last\n";
}

// The text itself parses whole (the parser has no limit of its own; readers skip the
// chunk), and a WAV carrying it as its "guan" chunk still opens and reads, without
// that chunk's keys.
inline void CheckGuanoOverLimit() {
  const std::string text = GuanoTextOverLimit();
  GuanoMetadata g;
  g.Parse(reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0);
  Require(g.Count() == 4 && g.Get("Model") == "Last" &&
          g.Get("Note").length() == static_cast<size_t>(GuanoMetadata::kMaxChunkBytes));

  fixtures::WavParts parts;
  parts.sampleRate = 256000;
  parts.samples.assign(2048, 100);
  parts.guano = text;
  ReaderSettings settings;
  FileWav reader(wxFileName("oversized.wav"), std::make_unique<VirtualFile>(fixtures::BuildWav(parts)), settings, 0);
  Require(reader.IsOk() && reader.meta.Get("Make").empty());
  int mask, lat, lon, tag, frames = 0;
  while (reader.ReadFrame(&mask, &lat, &lon, &tag)) ++frames;
  Require(frames == 2048 / 256);
}

// A package whose banner or species map inflates a byte past the text member cap (a
// few kilobytes deflated) fails to load, naming the member. Built here rather than
// kept in the corpus, where the fuzzer would spend most of its time inflating
// mutations of it.
inline void CheckPackageMemberOverCap() {
  for (const char *member : {"banner.html", "speciesmap.txt"}) {
    const std::vector<uint8_t> package =
        fixtures::ZipMembers({{"classifier.qcl", fixtures::TinyQcl(10, false)},
                              {member, std::vector<uint8_t>(kPackageTextMemberCap + 1, 'a')}});
    wxString reason;
    Require(classifier_fuzz::ClassifierPackagePass(package.data(), package.size(), &reason) == -1);
    Require(reason.Contains(member));
  }
}

// Forms XML whose one text node is past the XML parser's limit of ten million bytes:
// the document is refused with the parser's message, never read up to the node.
inline void CheckFormsTextNodeOverLimit() {
  std::string xml = "<MetaForms><Form name=\"f\"><Description>";
  xml.append(size_t(XML_MAX_TEXT_LENGTH) + 1, 'x');
  xml +=
      "</Description><Field><Key>a</Key></Field></Form><Form name=\"g\"><Field><Key>k</Key></Field></Form>"
      "</MetaForms>\n";
  // Both ways in: the file is fed to the parser in pieces, and only then does the
  // parser stop at the node with the document still called well-formed.
  const wxString path = wxFileName::CreateTempFileName("nv-forms");
  wxFile file(path, wxFile::write);
  Require(file.IsOpened() && file.Write(xml.data(), xml.size()) == xml.size());
  file.Close();
  for (bool fromFile : {false, true}) {
    MetaForms forms;
    Require(!(fromFile ? forms.ParseFile(path) : forms.ParseString(xml.data(), xml.size())));
    Require(forms.GetFormCount() == 0);
    Require(forms.GetError().Lower().Find("huge") != wxNOT_FOUND);  // "huge text node", "Huge input lookup"
  }
  wxRemoveFile(path);
}

}  // namespace oversized_fuzz
