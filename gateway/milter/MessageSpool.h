#pragma once
// One message as the MTA hands it over (headers, then the body), written to
// a private temporary file (mode 0600, a name of its own) for the scanner.
// Past the size limit nothing more is written and the message is marked as
// too large; the file goes when the object does.
#include <cstdint>
#include <string>

namespace VexgardMilter {

class CMessageSpool {
 public:
  CMessageSpool(std::string folder, std::uint64_t limit) : m_folder(std::move(folder)), m_limit(limit) {}
  ~CMessageSpool() { Discard(); }
  CMessageSpool(const CMessageSpool&) = delete;
  CMessageSpool& operator=(const CMessageSpool&) = delete;

  // False, with the system's reason in Error(), when the file cannot be made.
  bool Open();
  // One header line ("Name: value"), the blank line after the headers, a
  // piece of the body. False once writing failed (Error() says why).
  bool AddHeader(const std::string& name, const std::string& value);
  bool EndHeaders();
  bool AddBody(const void* data, std::size_t size);
  // Closes and removes the file.
  void Discard();

  const std::string& Path() const { return m_path; }
  std::uint64_t Size() const { return m_size; }  // what was handed over, written or not
  bool OverLimit() const { return m_size > m_limit; }
  const std::string& Error() const { return m_error; }

 private:
  bool Write(const void* data, std::size_t size);

  std::string m_folder;
  std::uint64_t m_limit;
  std::string m_path;
  int m_fd = -1;
  std::uint64_t m_size = 0;
  std::string m_error;
};

}  // namespace VexgardMilter
