/*
 * Runs CTextLog against a fake clock set one millisecond before midnight. Open takes a base path
 * and writes to a file named by the base plus month, day and ".log", putting the clock's time
 * before each line and, when asked, a product-version header at the top. The tests cover the
 * switch to a new file at midnight and the pruning of dated files past the keep days. They also
 * cover how mask and console echo decide where a line goes, line truncation, and the error kept
 * when the file cannot be opened.
 */
#include <gtest/gtest.h>

#include <sys/time.h>

#include <filesystem>

#include "support/FakeClock.h"
#include "support/TempRoot.h"
#include "updater/context/TextLog.h"

using namespace PalderSoftware;
using VexgardTest::ReadFile;

namespace {

// 2025-12-08 23:59:59.999 UTC.
constexpr std::int64_t kLateDec8 = 1765238399999;

class TextLogTest : public ::testing::Test {
 protected:
  TextLogTest() : m_log(1, 1, 5, 1710, m_clock) {}
  std::string Base() const { return m_root / "Logs/Vexfetch"; }
  void OpenLog(bool echo = false) {
    std::filesystem::create_directories(m_root / "Logs");
    // 7 is the number of days to keep, as DeletesFilesOlderThanTheKeepDays shows.
    ASSERT_TRUE(m_log.Open(Base(), 7, 0, true, false, true));
    m_log.SetConsoleEcho(echo);
    m_log.SetMask(0xFFFFFFFE);
  }
  VexgardTest::TempRoot m_root;
  VexgardTest::FakeClock m_clock{kLateDec8};
  CTextLog m_log;
};

TEST_F(TextLogTest, RollsOverToANewFileAtMidnight) {
  OpenLog();
  m_log.Log(2, "last of the day\n");
  // One millisecond later the clock reads midnight of the next day, so the next line starts a new
  // file.
  m_clock.SetMs(kLateDec8 + 1);
  m_log.Log(2, "first of the next\n");
  EXPECT_EQ(ReadFile(Base() + "Dec08.log"), "Product Version 1.1.5.1710\n23:59:59.999 last of the day\n");
  EXPECT_EQ(ReadFile(Base() + "Dec09.log"), "Product Version 1.1.5.1710\n00:00:00.000 first of the next\n");

  // Reopening a file that already has lines adds no second header.
  ASSERT_TRUE(m_log.Open(Base() + ".LOG", 7, 0, true, false, true));
  m_log.SetMask(0xFFFFFFFE);
  m_log.Log(2, "again\n");
  EXPECT_EQ(ReadFile(Base() + "Dec09.log"),
            "Product Version 1.1.5.1710\n00:00:00.000 first of the next\n00:00:00.000 again\n");
}

TEST_F(TextLogTest, DeletesFilesOlderThanTheKeepDays) {
  std::string eightDays = VexgardTest::WriteFile(Base() + "Nov30.log", "old\n");
  std::string sixDays = VexgardTest::WriteFile(Base() + "Dec02.log", "recent\n");
  // Named like the log's own dated files, the first two files are subject to pruning; Other.log
  // does not match the base and survives even at 30 days old.
  std::string other = VexgardTest::WriteFile(m_root / "Logs/Other.log", "not ours\n");
  auto age = [&](const std::string& path, int days) {
    timeval times[2];
    // Access and modification times are both set that many whole days before the clock.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(m_clock.Now() - days * 86400LL);
    times[0].tv_usec = times[1].tv_usec = 0;
    ::utimes(path.c_str(), times);
  };
  age(eightDays, 8);
  age(sixDays, 6);
  age(other, 30);
  OpenLog();
  EXPECT_FALSE(std::filesystem::exists(eightDays));
  EXPECT_TRUE(std::filesystem::exists(sixDays));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(TextLogTest, MaskAndEchoDecideWhereLinesGo) {
  struct Case {
    DWORD mask;
    bool echo;
    DWORD level;
    bool inFile;
    bool onConsole;
  };
  const Case cases[] = {
      {0xFFFFFFFE, false, 1, false, false},  // tracing is off by default
      {0xFFFFFFFE, true, 1, true, true},     // echo writes it to the file too
      {0xFFFFFFFE, false, 2, true, false},
      {0xFFFFFFFE, false, 0xFFFFFFFF, true, false},
      {0, true, 0xFFFFFFFF, false, true},    // mask 0: no file, even in debug
      {0, false, 0xFFFFFFFF, false, false},
  };
  OpenLog();
  int n = 0;
  for (const auto& c : cases) {
    m_log.SetMask(c.mask);
    m_log.SetConsoleEcho(c.echo);
    std::string text = "line " + std::to_string(n++);
    testing::internal::CaptureStdout();
    m_log.Log(c.level, "%s\n", text.c_str());
    std::string console = testing::internal::GetCapturedStdout();
    // The whole file is read each time; each case's line carries its own number, so an earlier
    // line cannot match.
    std::string file = ReadFile(Base() + "Dec08.log");
    EXPECT_EQ(file.find(text) != std::string::npos, c.inFile) << text;
    EXPECT_EQ(console.find(text) != std::string::npos, c.onConsole) << text;
  }
}

TEST_F(TextLogTest, LongLinesAreCutAndThreadIdsPrefixed) {
  std::filesystem::create_directories(m_root / "Logs");
  // This call differs from OpenLog's in its last two flags: lines get a thread-id prefix and the
  // file gets no header.
  ASSERT_TRUE(m_log.Open(Base(), 7, 0, true, true, false));
  m_log.SetMask(0xFFFFFFFE);
  m_log.Log(2, "%s", std::string(5000, 'x').c_str());
  std::string file = ReadFile(Base() + "Dec08.log");
  // The 5000-character line is cut, leaving 2047 bytes in the file.
  EXPECT_EQ(file.size(), 2047u);
  // Five characters of thread id come before the timestamp.
  EXPECT_EQ(file.substr(5, 14), " 23:59:59.999 ");
  EXPECT_EQ(file.find("Product Version"), std::string::npos) << "no header when not asked for";
}

TEST_F(TextLogTest, AFileThatCannotOpenIsReported) {
  EXPECT_FALSE(m_log.Open(m_root / "missing/folder/Vexfetch", 7, 0, true, false, true));
  // A failed open leaves the mask at 0, under which no line reaches a file.
  EXPECT_EQ(m_log.Mask(), 0u);
  EXPECT_EQ(m_log.LastError(),
            "Failed to open <" + m_root / "missing/folder/VexfetchDec08.log" +
                "> - The system cannot find the file specified.");
}

}  // namespace
