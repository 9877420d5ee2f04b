#include "updater/store/DownloadComponent.h"

#include <fstream>
#include <strings.h>

#include "common/platform/ErrorText.h"
#include "common/base/PalderException.h"
#include "common/files/SimpleFile.h"
#include "common/text/StringConversion.h"
#include "common/platform/Win32Errors.h"
#include "updater/transfer/HttpClient.h"
#include "updater/transfer/Md5File.h"
#include "updater/context/UpdateContext.h"

namespace PalderSoftware {
namespace {

bool SameChecksum(const std::string& digest, const std::wstring& checksum) {
  return strcasecmp(digest.c_str(), WideToUtf8(checksum).c_str()) == 0;
}

}  // namespace

bool FileHasChecksum(const std::wstring& path, const std::wstring& checksum) {
  CSimpleFile file;
  if (!file.OpenExisting(path, GENERIC_READ, FILE_SHARE_READ)) return false;
  return SameChecksum(Md5File(file), checksum);
}

void DownloadComponent(IUpdateContext& service, HttpClient& client, const ComponentInfo& component) {
  std::string name = WideToUtf8(component.Name);
  service.SetStatusText(L"Downloading '" + component.Name + L"' ...");
  service.Log(kLogDetail, "Downloading: '%s'...", name.c_str());

  if (FileHasChecksum(component.LocalFile, component.Checksum)) {
    service.Log(kLogDetail, "     Cached: '%s'", name.c_str());
    return;
  }

  std::string path = WideToUtf8(component.LocalFile);
  {
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    if (!output) throw CPalderException::Format("Cannot open file %s", path.c_str());
    if (!client.Get(component.URL, output, 1, &StopWhenAborted, &service))
      throw CPalderException::Format("Download failed: %s", WideToUtf8(client.LastError()).c_str());
  }

  CSimpleFile file;
  if (!file.OpenExisting(component.LocalFile, GENERIC_READ, FILE_SHARE_READ))
    throw CPalderException::Format("Cannot validate download - file can't be opened. %s",
                                   SystemDescription(GetLastError()).c_str());
  if (!SameChecksum(Md5File(file), component.Checksum))
    throw CPalderException(
        "Invalid checksum - this could be caused by a corrupted download or proxies that block certain files.");
}

}  // namespace PalderSoftware
