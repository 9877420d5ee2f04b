#pragma once
// The MD5 digest (RFC 1321) of a file from its current position to its end,
// as 32 lowercase hexadecimal digits. Reads through one fixed buffer, so
// memory use does not grow with the file; a read error ends the input.
#include <string>

namespace PalderSoftware {

class CSimpleFile;

std::string Md5File(CSimpleFile& file);

}  // namespace PalderSoftware
