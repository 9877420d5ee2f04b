#pragma once
// An engine inventory as text, the way the engine helper process hands it to
// the service: one line "engine" and one line "ide" per data file, fields
// separated by tabs, with "\\", "\t", "\n" and "\r" escaped. The text comes
// from a process that ran an engine and is read as untrusted.
#include <string>

#include "updater/context/EngineRecords.h"

namespace PalderSoftware {

// At most this many data files are taken from one inventory.
constexpr size_t kMaxInventoryFiles = 100000;

std::string InventoryToText(const EngineInventory& inventory);
// Throws CPalderException "The engine's inventory cannot be read: ..." for
// text that is not one.
EngineInventory InventoryFromText(const std::string& text);

}  // namespace PalderSoftware
