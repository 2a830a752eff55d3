/*
 * Turns an extractor's IdResult into the texts the auto-ID output reads: the alternates list and
 * the statistics JSON. Class indexes become codes through the classifier the extractor was built
 * with, and every lookup goes through CodeIn. The member FormatIdJson takes the call parameters
 * from the PulseStats record when one is attached and hands over to the free function.
 */
#include "autoid/ExtractorBase.h"

#include "analysis/PulseStats.h"
#include "autoid/ClassifierBase.h"
#include "foundation/JsonValue.h"

namespace {

// The code of a class index of classifier, empty for none.
wxString CodeIn(ClassifierBase *classifier, int classIndex) {
  // Checked here, so a null classifier or an out-of-range index gives an empty code and no caller
  // has to test either first.
  if (!classifier || classIndex < 0 || classIndex >= classifier->GetClassCount()) return wxString();
  return classifier->GetClassCode(classIndex);
}

}  // namespace

void ExtractorBase::ResetResult() {
  // The parameter record is kept through the reset, so the same statistics object stays attached
  // while id, alternates, score and counts return to 0.
  PulseStats *keep = result.params;
  result = IdResult();
  result.params = keep;
}

int ExtractorBase::GetParamCount() const { return result.params ? result.params->Params().n : 0; }

wxString ExtractorBase::GetAlternates() const {
  if (result.id < 0) return wxString();
  wxString out;
  if (result.alternate1 >= 0) out = CodeIn(codes_, result.alternate1);
  if (result.alternate2 >= 0) {
    // An alternate2 without alternate1 is written without a leading comma; codes A and B together
    // give "A,B".
    if (!out.empty()) out += ",";
    out += CodeIn(codes_, result.alternate2);
  }
  return out;
}

wxString ExtractorBase::FormatIdJson() const {
  PulseParams p;
  if (result.params) p = result.params->Params();
  return ::FormatIdJson(result, p, codes_);
}

wxString FormatIdJson(const IdResult &result, const PulseParams &p, ClassifierBase *classifier) {
  if (result.analysed == 0) return wxString();
  const bool noId = result.id < 0;
  // Codes come from the package; a quote or backslash in one must not end the string.
  const wxString id = noId ? wxString("NoID") : JsonEscape(CodeIn(classifier, result.id));
  const float score = noId ? 0.0f : result.score;
  const int matching = noId ? 0 : result.matching;
  // analysed is non-zero past the early return, so 6 matching of 8 analysed gives 0.750.
  const float ratio = noId ? 0.0f : static_cast<float>(static_cast<double>(matching) / result.analysed);
  wxString alternates;
  // The segment ends in a comma so that it sits just before "Fc", or is left out entirely when
  // there is no first alternate.
  if (result.alternate1 >= 0) {
    alternates = "\"alternates\":[\"" + JsonEscape(CodeIn(classifier, result.alternate1)) + "\"";
    if (result.alternate2 >= 0) alternates += ",\"" + JsonEscape(CodeIn(classifier, result.alternate2)) + "\"";
    alternates += "],";
  }
  // Frequency fields are divided by 1000 and time fields multiplied by 1000 before printing.
  return wxString::Format(
      "{\"id\":\"%s\",\"score\":%.6f,\"pulses\":%d,\"matching\":%d,\"match ratio\":%.3f,%s\"Fc\":%.3f,\"Sc\":%.2f,"
      "\"Dur\":%.3f,\"Fmax\":%.3f,\"Fmin\":%.3f,\"Fmean\":%.3f,\"TBC\":%.3f,\"Fk\":%.3f,\"Tk\":%.3f,\"S1\":%.2f,"
      "\"Tc\":%.3f,\"Qual\":%.2f}",
      id, static_cast<double>(score), result.analysed, matching, static_cast<double>(ratio), alternates, p.fc / 1000,
      p.sc, p.dur * 1000, p.fmax / 1000, p.fmin / 1000, p.fmean / 1000, p.tbc * 1000, p.fk / 1000, p.tk * 1000, p.s1,
      p.tc * 1000, p.qual);
}
