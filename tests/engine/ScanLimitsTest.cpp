// Content past a scan limit is never answered as clean: every limit ends as
// SAVI_E_SCAN_LIMITS with its error notification, as do the tricks that
// aim at them (a huge file, a deep nest, a crowd of members, a bomb).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "common/text/StringConversion.h"
#include "support/RunTool.h"
#include "support/TempRoot.h"
#include "tests/engine/EngineTestSupport.h"

using namespace VexgardTest;

namespace {

// Writes text at an offset of a sparse file of the given size.
void SparseFile(const std::string& path, off_t size, off_t at, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(ScanLimits, NothingPastALimitReadsAsClean) {
  TempRoot root;
  CEngineFolder folder(root);
  folder.Write("eicar.ide", EicarDataFile());
  std::string files = root / "files";
  std::filesystem::create_directories(files);
  SparseFile(files + "/huge-head.bin", 110ll << 20, 0, EicarText());
  SparseFile(files + "/huge-tail.bin", 2ll << 30, (2ll << 30) - 68, EicarText());
  // Archives made by Python's zipfile: a nest deeper than the recursion
  // limit, more members than the member limit, and a bomb of half a
  // megabyte that unpacks to 450 MiB, past the size of a sweep.
  std::string maker = WriteFile(root / "make.py", R"(
import io, sys, zipfile
kind, path, eicar = sys.argv[1], sys.argv[2], sys.argv[3].encode()
def zipped(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in members: z.writestr(name, data)
    return out.getvalue()
if kind == 'deep':
    data = zipped([('eicar.com', eicar)])
    for level in range(20): data = zipped([('level%d.zip' % level, data)])
elif kind == 'crowd':
    data = zipped([('m%05d.txt' % i, b'x') for i in range(10050)] + [('eicar.com', eicar)])
else:
    data = zipped([('zeros%d.bin' % i, b'\0' * (90 << 20)) for i in range(5)])
open(path, 'wb').write(data)
)");
  for (const char* kind : {"deep", "crowd", "bomb"})
    MustRun("/usr/bin/python3", {maker, kind, files + "/" + kind + ".zip", EicarText()});

  CTestEngine engine(folder);
  ASSERT_EQ(engine.Initialised(), S_OK);
  for (const char* name : {"huge-head.bin", "huge-tail.bin", "deep.zip", "crowd.zip", "bomb.zip"}) {
    HRESULT code = engine.Sweep(files + "/" + name);
    std::vector<std::string> summary = engine.notify.Summary();
    EXPECT_EQ(static_cast<unsigned>(code), 0xA004020Cu) << name;
    EXPECT_NE(std::find(summary.begin(), summary.end(), "error 0xA004020C"), summary.end()) << name;
    bool described = false;
    for (const Notification& n : engine.notify.seen)
      described |= n.kind == "error" && n.description == "File exceeds the scan limits";
    EXPECT_TRUE(described) << name;
  }

  // The limits are configuration values: raised, the huge file is swept whole
  // (and its test file found); lowered, a small file is past them; and none
  // may be switched off.
  ASSERT_EQ(engine->SetConfigValue(L"MaxFileSizeMB", SAVI_TYPE_NUMBER, L"200"), S_OK);
  EXPECT_EQ(engine.Sweep(files + "/huge-head.bin"), SAVI_S_VIRUS_FOUND);
  ASSERT_EQ(engine->SetConfigValue(L"MaxFileSizeMB", SAVI_TYPE_NUMBER, L"1"), S_OK);
  SparseFile(files + "/two-mib.bin", 2ll << 20, 0, EicarText());
  EXPECT_EQ(static_cast<unsigned>(engine.Sweep(files + "/two-mib.bin")), 0xA004020Cu);
  for (const wchar_t* limit : {L"MaxFileSizeMB", L"MaxScanSizeMB", L"MaxRecursion", L"MaxFiles", L"MaxScanTimeSeconds"})
    EXPECT_EQ(engine->SetConfigValue(limit, SAVI_TYPE_NUMBER, L"0"), SAVI_E_BAD_OPTION_VALUE)
        << PalderSoftware::WideToUtf8(limit);

  // savi-sweep says so and fails.
  auto sweep = RunTool(ToolPath("savi-sweep"), {folder.Path(), files + "/huge-head.bin"});
  EXPECT_NE(sweep.status, 0);
  EXPECT_NE(sweep.out.find("File exceeds the scan limits"), std::string::npos) << sweep.out << sweep.err;
}

}  // namespace
