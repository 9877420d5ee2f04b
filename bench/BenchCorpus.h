/*
 * Builds one scan corpus per process in a fresh temporary root and records what a correct scan
 * must report. The constructor makes the root, points VEXGARD_ROOT at it, copies the engine
 * library, writes the signature files and then generates the files, in that order. File contents
 * come from a generator with a fixed seed, so every run yields the same 2,300 files. The infection
 * counter is shared by all five kinds of file, so 57 of them carry the payload. Benchmarks compare
 * their detection counts with Paths() and Infected(), and reach the single instance through
 * TheCorpus().
 */
#pragma once
// The benchmark corpus shared by the engine's and the plug-in's benchmarks,
// generated once per run in a temporary folder: text and binary files of
// mixed sizes, zip archives, zips nested in zips, tar.gz and 7z archives;
// every 40th file carries the standard anti-virus test file. The data set:
// the test file's pattern and hash, plus 1,000 content patterns and 1,000
// file hashes that match nothing, in an engine folder (Engine()) and, for
// clamscan and clamd, as database files in Root() + "/clamdb".
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace VexgardBench {

namespace fs = std::filesystem;

// Returns the same bytes on every call, so the payload the corpus appends and the hex pattern the
// signature writer derives from it always agree.
inline std::string Eicar() { return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"; }

// Casting each byte to unsigned char keeps high bytes from sign-extending. 0xAB becomes "ab", not
// "ffffffab", and "A" becomes "41".
inline std::string Hex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

inline void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Returns the raw std::system status, not an exit code. Callers here only test it against 0.
inline int Run(const std::string& command) { return std::system(command.c_str()); }

class Corpus {
 public:
  // mkdtemp fills in the XXXXXX in place. Nothing can work without a root, so failure aborts.
  Corpus() {
    char pattern[] = "/tmp/vexgard-bench-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    m_root = pattern;
    // The engine keeps moniker state in the registry: a registry of our own.
    ::setenv("VEXGARD_ROOT", m_root.c_str(), 1);
    m_files = m_root + "/corpus";
    m_engine = m_root + "/engine";
    fs::create_directories(m_engine);
    fs::copy_file(SAVI_LIBRARY, m_engine + "/savi.so");
    WriteSignatures();
    Generate();
  }
  // VEXGARD_BENCH_KEEP=1 keeps the corpus for a closer look.
  ~Corpus() {
    // The error_code overload of remove_all keeps a failed removal from throwing out of the
    // destructor. Only the exact value "1" keeps the files.
    const char* keep = std::getenv("VEXGARD_BENCH_KEEP");
    std::error_code ec;
    if (keep && std::string(keep) == "1") {
      std::fprintf(stderr, "corpus kept in %s\n", m_root.c_str());
      return;
    }
    fs::remove_all(m_root, ec);
  }

  const std::string& Root() const { return m_root; }
  const std::string& Engine() const { return m_engine; }
  const std::string& Files() const { return m_files; }
  // Every generated file in creation order. Archives count as one entry, however many members they
  // hold.
  const std::vector<std::string>& Paths() const { return m_paths; }
  // The number of Paths() entries that contain the payload, directly or inside an archive.
  size_t Infected() const { return m_infected; }

 private:
  // Uses its own generator with seed 7, so m_random draws the same file sequence however many
  // signatures are made. The identical ndb and hdb text goes to the engine's bench.ide, under
  // [ndb] and [hdb], and to the clamdb files.
  void WriteSignatures() {
    std::mt19937 random(7);
    std::string ndb = "Bench-EICAR:0:*:" + Hex(Eicar()) + "\n";
    std::string hdb = "44d88612fea8a8f36de82e1278abb02f:68:Bench-EICAR\n";
    for (int i = 0; i < 1000; ++i) {
      std::string bytes(16, '\0'), hash(16, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      for (char& c : hash) c = static_cast<char>(random());
      ndb += "Bench-Pattern-" + std::to_string(i) + ":0:*:" + Hex(bytes) + "\n";
      hdb += Hex(hash) + ":" + std::to_string(1000 + i) + ":Bench-Hash-" + std::to_string(i) + "\n";
    }
    // Released carries today's UTC date. Ten characters plus the terminator fit in 16.
    char today[16];
    std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
    Write(m_engine + "/bench.ide",
          std::string("VEXGARD-IDE 1\nType: MAIN\nReleased: ") + today + "\nVersion: 1\n\n[ndb]\n" + ndb + "[hdb]\n" + hdb);
    Write(m_root + "/clamdb/bench.ndb", ndb);
    Write(m_root + "/clamdb/bench.hdb", hdb);
  }

  // Appends whole words until the size is reached, so the result can run past it by one word and a
  // separator. About one separator in 12 is a newline.
  std::string Text(size_t size) {
    static const char* words[] = {"gateway", "message", "archive", "report", "quarterly", "invoice", "the",
                                  "scanner", "attached", "please", "find", "update", "engine", "data"};
    std::string text;
    while (text.size() < size) {
      text += words[m_random() % 14];
      text += m_random() % 12 == 0 ? "\n" : " ";
    }
    return text;
  }
  std::string Binary(size_t size) {
    std::string bytes(size, '\0');
    // Only indexes 0, 7, 14 and so on are random. The others are i*31 truncated to a char: i=9
    // gives 279, stored as 23.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 7 == 0 ? m_random() : i * 31);
    return bytes;
  }
  // Returns a value in [low, high), so high must exceed low. Size(1024, 16384) yields 1024 to
  // 16383.
  size_t Size(size_t low, size_t high) { return low + m_random() % (high - low); }

  // Every 40th file carries the test file.
  bool NextInfected() { return ++m_count % 40 == 0; }

  // zip_source_buffer with freep 0 does not copy, and libzip reads the buffers at zip_close.
  // Taking members by value keeps them alive until then. ZIP_TRUNCATE lets inner.zip be rewritten
  // on each pass.
  void Zip(const std::string& path, std::vector<std::pair<std::string, std::string>> members) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (auto& [name, content] : members)
      zip_file_add(archive, name.c_str(), zip_source_buffer(archive, content.data(), content.size(), 0), 0);
    zip_close(archive);
  }

  void Add(const std::string& path, bool infected) {
    m_paths.push_back(path);
    if (infected) ++m_infected;
  }

  // The category order fixes which counter values, and so which files, are infected.
  void Generate() {
    fs::create_directories(m_files);
    for (int i = 0; i < 1200; ++i) {
      bool infected = NextInfected();
      std::string path = m_files + "/text-" + std::to_string(i) + ".txt";
      Write(path, Text(Size(1024, 16384)) + (infected ? Eicar() : ""));
      Add(path, infected);
    }
    for (int i = 0; i < 500; ++i) {
      bool infected = NextInfected();
      std::string path = m_files + "/data-" + std::to_string(i) + ".bin";
      Write(path, Binary(Size(16384, 262144)) + (infected ? Eicar() : ""));
      Add(path, infected);
    }
    for (int i = 0; i < 300; ++i) {
      bool infected = NextInfected();
      std::vector<std::pair<std::string, std::string>> members;
      for (size_t m = 0, n = 2 + m_random() % 5; m < n; ++m)
        members.emplace_back("member-" + std::to_string(m) + ".txt", m % 2 ? Binary(Size(2048, 65536)) : Text(Size(2048, 65536)));
      // An infected archive gets an extra member. Clean ones hold two to six.
      if (infected) members.emplace_back("payload.com", Eicar() + Text(4096));
      std::string path = m_files + "/archive-" + std::to_string(i) + ".zip";
      Zip(path, members);
      Add(path, infected);
    }
    for (int i = 0; i < 100; ++i) {
      bool infected = NextInfected();
      // inner.zip lies outside the corpus folder, so it is never listed or scanned itself.
      std::string inner = m_root + "/inner.zip";
      std::vector<std::pair<std::string, std::string>> members = {{"a.txt", Text(Size(2048, 32768))}};
      if (infected) members.emplace_back("payload.com", Eicar());
      Zip(inner, members);
      std::ifstream in(inner, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string path = m_files + "/nested-" + std::to_string(i) + ".zip";
      Zip(path, {{"inner.zip", bytes}, {"notes.txt", Text(4096)}});
      Add(path, infected);
    }
    // tar.gz and 7z through their own tools, from a staging folder.
    std::string staging = m_root + "/staging";
    for (int i = 0; i < 200; ++i) {
      bool infected = NextInfected();
      // Staging is emptied on every pass so an earlier payload.com cannot end up in a clean
      // bundle.
      fs::remove_all(staging);
      Write(staging + "/report.txt", Text(Size(4096, 65536)));
      Write(staging + "/table.bin", Binary(Size(4096, 65536)));
      if (infected) Write(staging + "/payload.com", Eicar() + Text(2048));
      // Every fourth bundle, i = 3, 7 and so on, is a 7z: 50 of 200.
      bool seven = i % 4 == 3;
      std::string path = m_files + "/bundle-" + std::to_string(i) + (seven ? ".7z" : ".tar.gz");
      std::string command = seven ? "cd '" + staging + "' && 7za a -bd -y -bso0 -bsp0 '" + path + "' . >/dev/null"
                                  : "tar czf '" + path + "' -C '" + staging + "' .";
      // A missing archive would make Infected() disagree with the files, so generation stops.
      if (Run(command) != 0) std::abort();
      Add(path, infected);
    }
    fs::remove_all(staging);
  }

  std::string m_root, m_files, m_engine;
  std::vector<std::string> m_paths;
  size_t m_infected = 0;
  unsigned m_count = 0;
  // Fixed seed, so the corpus is identical across runs.
  std::mt19937 m_random{42};
};

// Built on first call and destroyed at program exit, which removes the root unless it is kept.
inline Corpus& TheCorpus() {
  static Corpus corpus;
  return corpus;
}

}  // namespace VexgardBench
