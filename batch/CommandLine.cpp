/*
 * Parses the arguments against a fixed table in which each option has a kind and pointers to the
 * CommandLineOptions members it fills. One loop matches each argument exactly, takes the next
 * argument as the value unless the option is a flag, and stores it through the member pointer. An
 * unknown "--" argument ends the parse with that argument recorded, while other stray arguments
 * are passed over.
 */
#include "batch/CommandLine.h"

#include <cstdlib>
#include <string>

#include "foundation/ProgramVersion.h"

namespace {

// The kind decides which member pointer is used; MaxConn and Enable write fixed members instead.
enum class Kind { Flag, Text, Long, MaxConn, Enable };

struct OptionEntry {
  const char *name;
  Kind kind;
  // Only the pointer matching the entry's kind is set; the others are null.
  bool CommandLineOptions::*flag;
  wxString CommandLineOptions::*text;
  long CommandLineOptions::*number;
  bool CommandLineOptions::*given;  // set for texts whose presence matters by itself
};

using O = CommandLineOptions;

// Order matters only in that the first equal text applies; all texts are distinct.
const OptionEntry kOptions[] = {
    {"--file-list", Kind::Text, nullptr, &O::fileList, nullptr, nullptr},
    {"--clusterfilter", Kind::Flag, &O::clusterFilter, nullptr, nullptr, nullptr},
    {"--clusterusekmeans", Kind::Flag, &O::clusterUseKmeans, nullptr, nullptr, nullptr},
    {"--clusterautoidcalls", Kind::Flag, &O::clusterAutoIdCalls, nullptr, nullptr, nullptr},
    {"--clusterautoidpass", Kind::Flag, &O::clusterAutoIdPass, nullptr, nullptr, nullptr},
    {"--clusteroutputcluster", Kind::Flag, &O::clusterOutputCluster, nullptr, nullptr, nullptr},
    {"--clusterautoidroc", Kind::Text, nullptr, &O::clusterAutoIdRoc, nullptr, nullptr},
    {"--clusterusecsv", Kind::Text, nullptr, &O::clusterUseCsv, nullptr, nullptr},
    {"--clusterusenvc", Kind::Text, nullptr, &O::clusterUseNvc, nullptr, nullptr},
    {"--clusterenable", Kind::Enable, nullptr, nullptr, nullptr, nullptr},
    {"--dbout", Kind::Text, nullptr, &O::dbOut, nullptr, nullptr},
    {"--db2sql", Kind::Text, nullptr, &O::db2sql, nullptr, nullptr},
    {"--db2pg", Kind::Text, nullptr, &O::db2pg, nullptr, nullptr},
    {"--query2sql", Kind::Text, nullptr, &O::query2sql, nullptr, nullptr},
    {"--query2pg", Kind::Text, nullptr, &O::query2pg, nullptr, nullptr},
    {"--del2sql", Kind::Text, nullptr, &O::del2sql, nullptr, nullptr},
    {"--del2pg", Kind::Text, nullptr, &O::del2pg, nullptr, nullptr},
    {"--pgparams", Kind::Text, nullptr, &O::pgParams, nullptr, nullptr},
    {"--userid", Kind::Long, nullptr, nullptr, &O::userId, nullptr},
    {"--tenant", Kind::Long, nullptr, nullptr, &O::tenant, nullptr},
    {"--dbemail", Kind::Text, nullptr, &O::dbEmail, nullptr, nullptr},
    {"--dbuuid", Kind::Text, nullptr, &O::dbUuid, nullptr, nullptr},
    {"--dbnickname", Kind::Text, nullptr, &O::dbNickname, nullptr, nullptr},
    {"--dbreadaccess", Kind::Text, nullptr, &O::dbReadAccess, nullptr, nullptr},
    {"--dbwriteaccess", Kind::Text, nullptr, &O::dbWriteAccess, nullptr, nullptr},
    {"--dbprogress", Kind::Long, nullptr, nullptr, &O::dbProgress, nullptr},
    {"--batch", Kind::Text, nullptr, &O::batch, nullptr, nullptr},
    {"--form", Kind::Text, nullptr, &O::form, nullptr, nullptr},
    {"--guano", Kind::Text, nullptr, &O::guano, nullptr, nullptr},
    {"--classifier", Kind::Text, nullptr, &O::classifier, nullptr, nullptr},
    {"--awsemail", Kind::Text, nullptr, &O::awsEmail, nullptr, &O::awsEmailGiven},
    {"--awsuuid", Kind::Text, nullptr, &O::awsUuid, nullptr, &O::awsUuidGiven},
    {"--awsnonce", Kind::Text, nullptr, &O::awsNonce, nullptr, &O::awsNonceGiven},
    {"--awsregion", Kind::Text, nullptr, &O::awsRegion, nullptr, &O::awsRegionGiven},
    {"--awsjobid", Kind::Long, nullptr, nullptr, &O::awsJobId, nullptr},
    {"--awsmaxconn", Kind::MaxConn, nullptr, nullptr, &O::awsMaxConn, nullptr},
};

// The leading decimal number of a value ("12abc" gives 12); false when there is none.
bool LeadingLong(const wxString &value, long *out) {
  const wxScopedCharBuffer buf = value.utf8_str();
  char *end = nullptr;
  // strtol skips leading white space and takes a sign: " -7x" gives -7.
  long v = strtol(buf.data(), &end, 10);
  // No digits at all, as in "abc", gives false and the caller keeps its earlier value.
  if (end == buf.data()) return false;
  *out = v;
  return true;
}

}  // namespace

CommandLineOptions ParseCommandLine(const wxArrayString &args) {
  CommandLineOptions o;
  const size_t n = args.size();
  for (size_t i = 0; i < n; ++i) {
    const wxString &arg = args[i];
    const OptionEntry *match = nullptr;
    for (const OptionEntry &s : kOptions) {
      if (arg != s.name) continue;
      // A value option standing last is not an option at all.
      if (s.kind != Kind::Flag && i + 1 >= n) break;
      match = &s;
      break;
    }
    if (!match) {
      if (arg.StartsWith("--")) {
        o.unknownOption = true;
        o.unknownText = arg;
        return o;
      }
      // An argument not starting with "--" is ignored.
      continue;
    }
    if (match->kind == Kind::Flag) {
      o.*(match->flag) = true;
      continue;
    }
    // The value is consumed here, so a value beginning with "--" is never read as an option.
    const wxString &value = args[++i];
    switch (match->kind) {
      case Kind::Text:
        o.*(match->text) = value;
        if (match->given) o.*(match->given) = true;
        break;
      case Kind::Long: {
        long v;
        // A value with no leading number keeps the default or the earlier value.
        if (LeadingLong(value, &v)) o.*(match->number) = v;
        break;
      }
      case Kind::MaxConn: {
        long w;
        // "abc" gives 2, "0" gives 1, "100" gives 64; the option counts as given in every case.
        if (!LeadingLong(value, &w)) w = 2;
        // The pool has 64 handles and needs at least one active.
        o.awsMaxConn = w < 1 ? 1 : (w > 64 ? 64 : w);
        o.awsMaxConnGiven = true;
        break;
      }
      case Kind::Enable:
        // Each repeat adds one more name.
        o.clusterEnable.Add(value);
        o.clusterEnableGiven = true;
        break;
      // Flags were handled before the switch; this case only completes it.
      case Kind::Flag: break;
    }
  }
  return o;
}

const char *UsageText() {
  // Built once on first use; being static keeps the returned pointer valid until the process ends.
  static const std::string text = std::string("Version: ") + kProgramVersion +
                                  "\n"
                                  "Usage: noctivagrant-cli \n"
                                  "         --batch <settings.ini file> // run batch with specified settings\n"
                                  "         --form <metaform XML file>  // optional non-default MetaForm\n"
                                  "         --guano <GUANO text file>   // optional project form metadata\n";
  return text.c_str();
}

bool IdentityRuleMet(const CommandLineOptions &o) {
  // User id 5 with tenant 3 passes; an id and e-mail pass only with tenant and user id both 0; an
  // id alone, or an e-mail alone, fails.
  if (o.userId != 0 && o.dbUuid.empty() && o.dbEmail.empty()) return true;
  return !o.dbUuid.empty() && !o.dbEmail.empty() && o.tenant == 0 && o.userId == 0;
}
