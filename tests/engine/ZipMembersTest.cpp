// Zip members libclamav does not unpack itself (the zip64 form) or cuts short
// at the size limit without a word are swept all the same: their content is
// found, and what is past a limit says so, however the archive is nested and
// however often it is swept.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/text/StringConversion.h"
#include "engine/EngineTestSupport.h"

using namespace VexgardTest;

namespace {

// Archives made by Python: zipfile writes the zip64 form on request; the
// bombs are written by hand, a deflate stream of zeros built from one
// compressed MiB repeated, so that a 10 GiB member costs 10 MB and no time.
constexpr const char* kMaker = R"(
import io, struct, sys, tarfile, zipfile, zlib
kind, path, eicar = sys.argv[1], sys.argv[2], sys.argv[3].encode()
MiB = 1 << 20

def zipped(members, zip64=False):
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            with z.open(name, 'w', force_zip64=zip64) as f: f.write(data)
    return out.getvalue()

def zeros(mib, tail=b''):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(b'\0' * MiB) + c.flush(zlib.Z_FULL_FLUSH)
    end = zlib.compressobj(9, zlib.DEFLATED, -15)
    return block * mib + end.compress(tail) + end.flush()

def one_member(name, raw, stated, crc, zip64):
    n = name.encode()
    usize, csize = (0xFFFFFFFF, 0xFFFFFFFF) if zip64 else (stated, len(raw))
    extra = struct.pack('<HHQQ', 1, 16, stated, len(raw)) if zip64 else b''
    local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 8, 0, 0x21, crc, csize, usize, len(n), len(extra)) + n + extra
    central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45, 45, 0, 8, 0, 0x21, crc, csize, usize, len(n),
                          len(extra), 0, 0, 0, 0, 0) + n + extra
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(local) + len(raw), 0)
    return local + raw + central + end

def zip64():
    return zipped([('small.txt', b'0123456789abcdef'), ('dir/eicar.com', eicar)], zip64=True)

def tail_crc(mib, tail):
    crc = 0
    for _ in range(mib): crc = zlib.crc32(b'\0' * MiB, crc)
    return zlib.crc32(tail, crc)

if kind == 'zip64':
    data = zip64()
elif kind == 'zip64-clean':
    data = zipped([('a.txt', b'0123456789abcdef'), ('b.txt', b'hello' * 100)], zip64=True)
elif kind == 'zip64-in-zip':
    data = zipped([('docs/inner.zip', zip64()), ('readme.txt', b'hello')])
elif kind == 'zip64-in-tar':
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode='w') as t:
        inner = zip64()
        info = tarfile.TarInfo('inner.zip')
        info.size = len(inner)
        t.addfile(info, io.BytesIO(inner))
    data = out.getvalue()
elif kind == 'zip64-in-zip64':
    data = zipped([('inner.zip', zip64())], zip64=True)
elif kind == 'zip64-crowd':
    data = zipped([('m%d.txt' % i, b'member %d' % i) for i in range(6)], zip64=True)
elif kind == 'zip64-2mib':
    data = zipped([('two.bin', b'\1' * (2 * MiB))], zip64=True)
elif kind == 'zip64-bomb':
    # The checksum is never reached: nothing may unpack that far.
    data = one_member('zeros.bin', zeros(10240), 10240 * MiB, 0, True)
elif kind == 'zip64-bomb-stating-16-bytes':
    data = one_member('zeros.bin', zeros(1024), 16, 0, True)
elif kind == 'zeros-then-eicar':
    data = one_member('big.bin', zeros(200, eicar), 200 * MiB + len(eicar), tail_crc(200, eicar), False)
elif kind == 'zeros-then-eicar-stating-1000-bytes':
    data = one_member('big.bin', zeros(200, eicar), 1000, tail_crc(200, eicar), False)
open(path, 'wb').write(data)
)";

class ZipMembersTest : public ::testing::Test {
 protected:
  ZipMembersTest() : folder(root) {
    folder.Write("eicar.ide", EicarDataFile());
    files = root / "files";
    std::filesystem::create_directories(files);
    maker = WriteFile(root / "make.py", kMaker);
  }
  std::string Make(const std::string& kind) {
    std::string path = files + "/" + kind + ".zip";
    MustRun("/usr/bin/python3", {maker, kind, path, EicarText()});
    return path;
  }

  TempRoot root;
  CEngineFolder folder;
  std::string files;
  std::string maker;
};

TEST_F(ZipMembersTest, MembersLibclamavSkipsOrCutsAreSwept) {
  const HRESULT kLimits = SAVI_E_SCAN_LIMITS;
  struct Case {
    std::string kind;
    HRESULT code;
  };
  const std::vector<Case> cases = {
      {"zip64", SAVI_S_VIRUS_FOUND},
      {"zip64-in-zip", SAVI_S_VIRUS_FOUND},
      {"zip64-in-tar", SAVI_S_VIRUS_FOUND},
      {"zip64-in-zip64", SAVI_S_VIRUS_FOUND},
      {"zip64-clean", S_OK},
      {"zip64-bomb", kLimits},
      {"zip64-bomb-stating-16-bytes", kLimits},
      {"zeros-then-eicar", kLimits},
      {"zeros-then-eicar-stating-1000-bytes", kLimits},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(Make(c.kind));
  CTestEngine engine(folder);
  ASSERT_EQ(engine.Initialised(), S_OK);
  // Reporting the first detection or every one: libclamav walks archives differently.
  for (const wchar_t* fullSweep : {L"0", L"1"}) {
    ASSERT_EQ(engine->SetConfigValue(L"FullSweep", SAVI_TYPE_BOOLEAN, fullSweep), S_OK);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      std::string label = c.kind + " FullSweep " + PalderSoftware::WideToUtf8(fullSweep);
      // Swept twice: libclamav's memory of clean files must not hide the second time what the first found.
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(static_cast<unsigned>(engine.Sweep(paths[i])), static_cast<unsigned>(c.code)) << label << " " << round;
        std::vector<std::string> expected;
        if (c.code == SAVI_S_VIRUS_FOUND) expected = {"virus EICAR-AV-Test"};
        if (c.code == kLimits) expected = {"error 0xA004020C"};
        // Every name the test file sits under counts once; no callback's name leaks out.
        EXPECT_EQ(engine.notify.Summary(), expected) << label;
      }
    }
  }
}

TEST_F(ZipMembersTest, TheSweepsLimitsHoldForTheMembersItUnpacks) {
  CTestEngine engine(folder);
  ASSERT_EQ(engine.Initialised(), S_OK);
  struct Case {
    std::string kind;
    const wchar_t* limit;
    const wchar_t* value;
  };
  const std::vector<Case> cases = {
      {"zip64-crowd", L"MaxFiles", L"3"},
      {"zip64-in-zip64", L"MaxRecursion", L"1"},
      {"zip64-2mib", L"MaxFileSizeMB", L"1"},
      {"zip64-2mib", L"MaxScanSizeMB", L"1"},
  };
  for (const Case& c : cases) {
    std::string path = Make(c.kind);
    EXPECT_NE(static_cast<unsigned>(engine.Sweep(path)), 0xA004020Cu) << c.kind << " within the default limits";
    ASSERT_EQ(engine->SetConfigValue(c.limit, SAVI_TYPE_NUMBER, c.value), S_OK);
    EXPECT_EQ(static_cast<unsigned>(engine.Sweep(path)), 0xA004020Cu) << c.kind;
    ASSERT_EQ(engine->Terminate(), S_OK);
    ASSERT_EQ(engine->InitialiseWithMoniker(L"EngineTest"), S_OK);
  }
}

TEST_F(ZipMembersTest, AnInfectedZip64MemberIsRemovedLikeAnyOther) {
  std::string path = Make("zip64");
  CTestEngine engine(folder);
  EXPECT_EQ(engine.Disinfect(path), S_OK);
  EXPECT_EQ(ZipMembers(path), std::vector<std::string>{"small.txt"});
  EXPECT_EQ(engine.Sweep(path), S_OK);
}

}  // namespace
