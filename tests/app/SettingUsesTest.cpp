// Every declared use of the settings is enforced by the real program: with the feature
// switched on, a value just outside the range it needs refuses the batch with the
// setting's own refusal before anything is written. The cases come from the declarations,
// so a use that is declared but that the runner does not check fails here.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <sys/stat.h>

#include "batch/SettingsTable.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"
#include "foundation/TextNumber.h"

namespace setting_uses_test {

NV_THREADED_SUITE(SettingUses)

// The value next to the edge of the use's range, outside it, as the file would hold it.
std::string OutsideUse(const SettingDeclaration &d, double *value) {
  if (d.type == SettingType::kInt) {
    *value = d.useAbove ? d.useLo : d.useLo - 1;
    return std::to_string(static_cast<long long>(*value));
  }
  *value = d.useAbove ? d.useLo : std::nextafter(d.useLo, -HUGE_VAL);
  return std::string(nv::FormatC("%.17g", *value).utf8_str());
}

TEST(SettingUses, EveryDeclaredUseRefusesTheBatchOutsideItsRange) {
  int checked = 0;
  for (const SettingUseDeclaration &u : DeclaredSettingUses()) {
    for (const SettingDeclaration &d : DeclaredSettings()) {
      if (d.use != u.use) continue;
      const std::string root = MakeTempFolder("uses"), in = root + "/in", out = root + "/out";
      mkdir(in.c_str(), 0755);
      mkdir((root + "/home").c_str(), 0755);
      double value = 0;
      const std::string shown = OutsideUse(d, &value);
      const std::string key(d.key), sw(u.switchKey);
      // Keys under their group as sections: "/a/b/c=v" is "[a/b]" and "c=v".
      auto entry = [](const std::string &k, const std::string &v) {
        const size_t slash = k.rfind('/');
        return "[" + k.substr(1, slash - 1) + "]\n" + k.substr(slash + 1) + "=" + v + "\n";
      };
      WriteTextFile(root + "/settings.ini", "[global]\nmode=0\nthreads=1\n[input]\ndirectory=" + in +
                                                "\n[output]\ndirectory=" + out + "\n" +
                                                entry(sw, std::to_string(u.switchValue)) + entry(key, shown));
      const ProgramResult r = RunProgram(NV_BINARY, {"--batch", root + "/settings.ini"}, {{"HOME", root + "/home"}});
      EXPECT_EQ(r.status, 255) << key;
      EXPECT_EQ(r.err, std::string(d.useRefusal(d, value).utf8_str()) + "\n") << key;
      struct stat st;
      EXPECT_NE(stat(out.c_str(), &st), 0) << key << ": the output folder was made before the refusal";
      RemoveTree(root);
      ++checked;
    }
  }
  EXPECT_GE(checked, 6);
}

}  // namespace setting_uses_test
