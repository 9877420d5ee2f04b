#pragma once
// One virus-data (IDE) file: a header and signature sections in libclamav's
// text database formats. The format is described in docs/ENGINE.md.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/SaviInterfaces.h"

namespace SaviEngine {

struct IdeSection {
  std::string format;  // the libclamav database extension: "ndb", "hdb", ...
  std::string lines;   // ParseIdeFile: the signature lines, each ending in "\n"
  size_t count = 0;
};

struct IdeFile {
  DWORD type = SAVI_DATA_TYPE_IDE;
  SYSTEMTIME released{};
  std::time_t releasedUtc = 0;  // the same instant, read as UTC
  std::string version;          // may be empty
  std::vector<IdeSection> sections;
};

// Parses the text of a file; false with a reason when it is not a valid
// virus-data file.
bool ParseIdeFile(const std::string& text, IdeFile& out, std::string& reason);
// The header alone (type, date, version): the text may stop after it.
bool ParseIdeHeader(const std::string& text, IdeFile& out, std::string& reason);

// Receives a data file's signature lines as ReadIdeFile meets them.
class IIdeSink {
 public:
  // One line (trimmed, without its line end) of the section at that index of
  // IdeFile::sections; false stops the read.
  virtual bool Add(size_t section, const std::string& format, std::string_view line) = 0;

 protected:
  ~IIdeSink() = default;
};

enum class IdeRead { kValid, kInvalid, kReadFailed, kSinkFailed };

// Reads a data file from a descriptor a block at a time, handing each
// signature line to the sink as it comes: the file is never held whole. The
// sink may have had lines of a file that then proves invalid.
IdeRead ReadIdeFile(int fd, IdeFile& out, IIdeSink& sink, std::string& reason);

// Whether a folder entry is a virus-data file, by its extension.
bool IsDataFileName(const std::string& name);

}  // namespace SaviEngine
