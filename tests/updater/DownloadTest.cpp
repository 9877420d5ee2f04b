/*
 * Tests the component download path with a local update server. Md5File is first checked against
 * known digests, including a hash taken from a file's current position. A fixture then builds a
 * service with a fake clock, writes a 70000-byte package for the server to serve, and describes it
 * as a component whose checksum is that file's MD5. Failure() runs DownloadComponent and turns a
 * thrown ExceptionBase into its message, so each test expects an empty string for success or the
 * exact error text. The cases cover caching by checksum, replacing a stale copy, removing failed
 * or mismatched downloads, refusing non-HTTP addresses and planted links, and the mode of the kept
 * file.
 */
#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>

#include "common/registry/ProductKey.h"
#include "common/registry/RegistryKey.h"
#include "common/files/SimpleFile.h"
#include "common/text/StringConversion.h"
#include "support/FakeClock.h"
#include "support/ServiceFixtures.h"
#include "support/TempRoot.h"
#include "support/TestServers.h"
#include "updater/store/DownloadComponent.h"
#include "updater/transfer/HttpClient.h"
#include "updater/transfer/Md5File.h"
#include "updater/service/Vexfetch.h"

using namespace PalderSoftware;
using namespace VexgardTest;

namespace {

// Opens the file and returns Md5File's digest, a lowercase hex string as in the reference table.
std::string Md5Of(const std::string& path) {
  CSimpleFile file(path);
  return Md5File(file);
}

TEST(Md5File, MatchesTheReferenceDigests) {
  TempRoot root;
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Every case writes to the same path, overwriting the one before.
  for (const auto& [content, digest] : cases) EXPECT_EQ(Md5Of(WriteFile(root / "f", content)), digest) << content;
  // Larger than the read buffer, and from the current position.
  std::string big(200000, 'x');
  std::string path = WriteFile(root / "big", "skip" + big);
  CSimpleFile file(path);
  // Skipping the 4-byte "skip" prefix means the digest must match a file holding only the 200000
  // bytes.
  file.Seek(4, FILE_BEGIN);
  EXPECT_EQ(Md5File(file), Md5Of(WriteFile(root / "plain", big)));
}

class DownloadTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not in this list's order. m_root comes first, so its
  // paths exist before the package and server use them.
  DownloadTest()
      : m_wait(), m_service({m_clock, m_wait, m_steps}),
        m_package(WriteFile(m_root / "www/engine.zip", std::string(70000, 'P'))),
        m_server(m_root / "www", m_root / "server") {
    m_component.Name = L"engine";
    m_component.URL = Utf8ToWide(m_server.Url("/engine.zip"));
    m_component.Checksum = Utf8ToWide(Md5Of(m_package));
    m_component.LocalFile = Utf8ToWide(m_root / "Temp/engine.zip");
    // The target folder must exist; the NoSuchFolder case shows a missing one is not created.
    std::filesystem::create_directories(m_root / "Temp");
  }
  std::string Failure() {
    try {
      DownloadComponent(m_service.Job(), m_client, m_component);
    } catch (const ExceptionBase& e) {
      return e.Message();
    }
    return "";
  }
  std::vector<std::wstring> Messages() {
    std::vector<std::wstring> out;
    for (const auto& m : m_service.RecentMessages()) out.push_back(m.message);
    return out;
  }

  TempRoot m_root;
  FakeClock m_clock;
  CEventScheduleWait m_wait;
  NoUpdateSteps m_steps;
  CVexfetch m_service;
  std::string m_package;
  UpdateServer m_server;
  HttpClient m_client;
  ComponentInfo m_component;
};

TEST_F(DownloadTest, DownloadsThenKeepsTheCachedCopy) {
  EXPECT_EQ(Failure(), "");
  EXPECT_EQ(ReadFile(m_root / "Temp/engine.zip"), std::string(70000, 'P'));
  EXPECT_EQ(m_service.StatusText(), L"Downloading 'engine' ...");
  // The request count lets the second download prove it fetched nothing.
  size_t requests = m_server.Requests().size();

  // The advertised checksum in capitals still matches the cached copy.
  for (auto& c : m_component.Checksum) c = static_cast<wchar_t>(std::towupper(c));
  EXPECT_EQ(Failure(), "");
  EXPECT_EQ(m_server.Requests().size(), requests) << "nothing is transferred for a cached package";
  EXPECT_EQ(Messages().back(), L"     Cached: 'engine'");
}

TEST_F(DownloadTest, ACachedFileWithAnotherChecksumIsReplaced) {
  WriteFile(m_root / "Temp/engine.zip", "an older package");
  EXPECT_EQ(Failure(), "");
  EXPECT_EQ(ReadFile(m_root / "Temp/engine.zip"), std::string(70000, 'P'));
  EXPECT_EQ(Messages().back(), L"Downloading: 'engine'...");
}

TEST_F(DownloadTest, BadTransfersAreReportedAndNothingUnprovenIsKept) {
  m_component.URL = Utf8ToWide(m_server.Url("/drop/engine.zip"));
  // Only the prefix is fixed; the rest of the message comes from the failed request.
  EXPECT_EQ(Failure().rfind("Download failed: Request failed: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(m_root / "Temp/engine.zip")) << "a partial file is removed";

  // Whatever this path serves does not match the component's checksum.
  m_component.URL = Utf8ToWide(m_server.Url("/html/engine.zip"));
  EXPECT_EQ(Failure(),
            "Invalid checksum - this could be caused by a corrupted download or proxies that block certain files.");
  EXPECT_FALSE(std::filesystem::exists(m_root / "Temp/engine.zip")) << "a file with the wrong checksum is removed";

  // Package addresses come from the server: never the local file system.
  WriteFile(m_root / "secret", "root only");
  // The file URL is refused before any fetch, and the message quotes it in angle brackets.
  m_component.URL = Utf8ToWide("file://" + m_root / "secret");
  EXPECT_EQ(Failure(), "Download failed: a package may only be fetched over http or https <file://" + m_root / "secret>");
  EXPECT_FALSE(std::filesystem::exists(m_root / "Temp/engine.zip"));

  // A link planted at the download's name is not followed.
  std::filesystem::create_symlink(m_root / "secret", m_root / "Temp/engine.zip");
  m_component.URL = Utf8ToWide(m_server.Url("/engine.zip"));
  EXPECT_EQ(Failure(), "Cannot open file " + m_root / "Temp/engine.zip");
  EXPECT_EQ(ReadFile(m_root / "secret"), "root only");
  std::filesystem::remove(m_root / "Temp/engine.zip");

  // What is kept is the service's alone.
  EXPECT_EQ(Failure(), "");
  // Masking with perms::all drops special bits, so the mode must be exactly owner read and write.
  EXPECT_EQ(std::filesystem::status(m_root / "Temp/engine.zip").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  m_component.LocalFile = Utf8ToWide(m_root / "NoSuchFolder/engine.zip");
  EXPECT_EQ(Failure(), "Cannot open file " + m_root / "NoSuchFolder/engine.zip");
}

}  // namespace
