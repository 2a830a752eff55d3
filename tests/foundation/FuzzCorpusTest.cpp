// The fuzzers' seeds and past findings, replayed in every build with the
// same checks the fuzz targets make.
#include "foundation/GuanoMetadata.h"
#include "foundation/JsonValue.h"
#include "foundation/RecordingInfo.h"
#include "storage/VirtualFile.h"

#include <gtest/gtest.h>

#include <wx/dir.h>
#include <wx/filename.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::vector<uint8_t>> Corpus(const char* name) {
    std::vector<std::vector<uint8_t>> inputs;
    const wxString dir = wxString(NV_SOURCE_DIR) + "/fuzz/corpus/" + name;
    wxArrayString files;
    wxDir::GetAllFiles(dir, &files, wxEmptyString, wxDIR_FILES);
    for (const wxString& f : files) {
        std::ifstream in(std::string(f.utf8_str()), std::ios::binary);
        inputs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return inputs;
}

TEST(FuzzCorpus, Guano) {
    const auto inputs = Corpus("guano");
    ASSERT_FALSE(inputs.empty());
    for (const auto& data : inputs) {
        GuanoMetadata g;
        g.Parse(data.data(), data.size(), data.size() % 2 ? 0.01 : 0);
        g.Compose(true);
        GuanoMetadata back;
        back.Parse(g.ComposedText(), g.ComposedLength(), 0);
        for (size_t i = 0; i < back.Count(); ++i) EXPECT_GE(g.IndexOf(back.KeyAt(i)), 0);
    }
}

TEST(FuzzCorpus, Json) {
    const auto inputs = Corpus("json");
    ASSERT_FALSE(inputs.empty());
    for (const auto& data : inputs) {
        JsonValue v;
        if (!v.Parse(wxString::FromUTF8(reinterpret_cast<const char*>(data.data()), data.size()))) continue;
        JsonValue again;
        ASSERT_TRUE(again.Parse(v.ToString()));
        EXPECT_EQ(again.ToString(), v.ToString());
    }
}

TEST(FuzzCorpus, Qbmd) {
    const auto inputs = Corpus("qbmd");
    ASSERT_FALSE(inputs.empty());
    for (const auto& data : inputs) {
        RecordingInfo info;
        {
            VirtualFile file(data);
            info.ReadQbmd(file, data.size(), 0.01);
        }
        info.ComposeQbmd();
        std::vector<uint8_t> body(info.composed.begin() + 8, info.composed.end());
        info.AppendVoiceNoteBytes(body);
        RecordingInfo back;
        VirtualFile again(body);
        back.ReadQbmd(again, body.size(), 0.01);
        EXPECT_EQ(back.model, info.model);
        EXPECT_EQ(back.kept, info.kept);
        EXPECT_EQ(back.VoiceCount(), info.VoiceCount());
        EXPECT_EQ(back.audioSettings, info.audioSettings);
    }
}

}  // namespace
