/*
 * Runs one update check. It picks a direct or proxy connection from the settings and fetches the
 * update information into a size-capped buffer. It reads the engine and ide components and the
 * live-protection values from that XML, then downloads both archives to the temp folder and hands
 * them to DeployUpdate. BoundedBuffer caps the response body, and IsName matches component names
 * without regard to case. CheckForUpdates wraps the check so that an ExceptionBase failure becomes
 * status text, a text-log line and an event-log entry instead of leaving the call.
 */
#include "updater/UpdateCheck.h"

#include <sstream>
#include <streambuf>

#include "common/CriticalSection.h"
#include "common/PalderException.h"
#include "common/PathNames.h"
#include "common/ProductKey.h"
#include "common/StringConversion.h"
#include "common/SyncObject.h"
#include "common/VersionInfo.h"
#include "common/XmlDocument.h"
#include "updater/DownloadComponent.h"
#include "updater/EngineStore.h"
#include "updater/HttpClient.h"
#include "updater/Vexfetch.h"

namespace PalderSoftware {
namespace {

// Keeps at most a fixed number of bytes and fails past them, which ends the
// transfer.
class BoundedBuffer : public std::streambuf {
 public:
  explicit BoundedBuffer(size_t limit) : m_limit(limit) {}
  const std::string& Text() const { return m_text; }
  bool Overflowed() const { return m_overflowed; }

 protected:
  // Appends all of count or nothing: with a limit of 10 and 8 bytes held, a 3-byte write sets the
  // overflow flag and keeps none of it. Returning less than count makes the writing stream mark
  // itself bad.
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (m_text.size() + static_cast<size_t>(count) > m_limit) {
      m_overflowed = true;
      return 0;
    }
    m_text.append(data, static_cast<size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    // An eof passed in is not a character; answering not_eof reports success without storing
    // anything.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    // A single character goes through xsputn so the same limit applies to it.
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  size_t m_limit;
  std::string m_text;
  bool m_overflowed = false;
};

// Compares case-insensitively, so "Engine" matches "engine"; a longer or shorter name fails at the
// length check.
bool IsName(const std::wstring& name, const wchar_t* wanted) {
  if (name.size() != std::wcslen(wanted)) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::towlower(name[i]) != std::towlower(wanted[i])) return false;
  return true;
}

void Check(CVexfetch& service) {
  service.SetStatusText(L"Checking for updates...");
  service.Log(2, "Checking for updates...");

  ProxyConfig proxy;
  {
    // The proxy settings are read under the settings lock, and the choice follows which values are
    // set: no server means direct, a server without a user means a plain proxy, and a server with
    // a user means an authenticated one.
    CSyncLock guard(service.SettingsLock());
    const SettingsBlock& block = service.Settings().Block();
    std::string server = WideToUtf8(block.proxyServer);
    if (block.proxyServer.empty()) {
      service.Log(2, "Connecting directly");
    } else if (block.proxyUser.empty()) {
      service.Log(2, "Connecting via proxy: %s:%d", server.c_str(), block.proxyPort);
      proxy.SetProxy(block.proxyServer, block.proxyPort);
    } else {
      service.Log(2, "Connecting via authenticated proxy: %s:%d", server.c_str(), block.proxyPort);
      proxy.SetAuthenticatedProxy(block.proxyServer, block.proxyPort, block.proxyUser, block.proxyPassword);
    }
  }
  HttpClient client(proxy, "Vexgard 1.1.5", 1, service.LowSpeedTime(), 5);

  CVersionInfo version("Vexfetch");
  // The request appends this program's product version and the 64-bit flag as query parameters to
  // the configured update URL.
  std::wstring url = service.Settings().Block().updateUrl + L"?version=" + Utf8ToWide(version.ProductVersion()) +
                     L"&bit=64";
  service.Log(2, "Requesting update over URL: %s", WideToUtf8(url).c_str());

  // The body is written into a buffer capped at kMaxUpdateInfoBytes. When Get fails, the overflow
  // flag tells a too-large answer apart from a transfer error, and each gets its own message.
  BoundedBuffer buffer(kMaxUpdateInfoBytes);
  std::ostream body(&buffer);
  if (!client.Get(url, body, 1)) {
    if (buffer.Overflowed())
      throw CPalderException::Format("Cannot contact update server: the update information is larger than %zu bytes",
                                     kMaxUpdateInfoBytes);
    throw CPalderException::Format("Cannot contact update server: %s", WideToUtf8(client.LastError()).c_str());
  }

  XmlDocument document = CreateXmlDocument();
  document.LoadXml(Utf8ToWide(buffer.Text()));

  ComponentInfo engine, ide;
  // Each File element is matched by its Name. Anything but engine or ide is logged and skipped,
  // and a second element with the same name overwrites the values of the first.
  XmlNodeList files = ElementsByTagName(document, L"File");
  for (long i = 0; i < files.Length(); ++i) {
    const XmlElement& file = files.Item(i);
    std::wstring name = GetRequiredAttribute(file, L"Name");
    ComponentInfo* target = IsName(name, L"engine") ? &engine : IsName(name, L"ide") ? &ide : nullptr;
    if (!target) {
      service.Log(2, "Warning: found unknown component '%s' in update info.", WideToUtf8(name).c_str());
      continue;
    }
    target->Name = name;
    target->URL = GetRequiredAttribute(file, L"URL");
    target->Checksum = GetRequiredAttribute(file, L"Checksum");
    target->Version = GetRequiredAttribute(file, L"Version");
  }

  XmlNodeList live = ElementsByTagName(document, L"LiveProtection");
  // Only the first LiveProtection element is read, and each of its three values is stored, as an
  // empty text when the attribute is absent. Without the element, no live-protection value is set.
  if (live.Length() > 0) {
    const XmlElement& element = live.Item(0);
    for (const wchar_t* name : {ProductKey::kSxlHexIdCustomer, ProductKey::kSxlServerList, ProductKey::kSxlTopLevelDomain})
      service.Settings().SetLiveProtectionValue(name, GetOptionalAttribute(element, name, L""));
  }

  // Both archives are saved in the configured temp directory under fixed names. The engine is
  // downloaded first, then the ide, and only then are both deployed together.
  std::wstring temp = service.Settings().Block().tempDirectory;
  engine.LocalFile = CombinePath(temp, std::wstring(L"engine.zip"));
  ide.LocalFile = CombinePath(temp, std::wstring(L"ides.zip"));
  DownloadComponent(service, client, engine);
  DownloadComponent(service, client, ide);
  DeployUpdate(service, engine, ide);
}

}  // namespace

void CheckForUpdates(CVexfetch& service) {
  // ExceptionBase errors are reported to the status text, the text log and the event log and end
  // here, so the caller sees a normal return; other exception types pass through.
  try {
    Check(service);
  } catch (const ExceptionBase& e) {
    service.SetStatusText(L"Error: " + Utf8ToWide(e.Message()));
    service.Log(2, "Vexfetch error: %s", e.Message().c_str());
    service.EventLog().LogError("Vexfetch error: %s\r\n", e.Message().c_str());
  }
}

}  // namespace PalderSoftware
