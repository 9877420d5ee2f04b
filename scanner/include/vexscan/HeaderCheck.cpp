// Built with no include folder of the project: the host header stands alone.
#include "ScannerInterface.h"

static_assert(sizeof(Vexscan::GUID) == 16, "GUID is sixteen bytes");
