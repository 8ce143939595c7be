#pragma once
// The JSON file persistence layer: ordered per-path writers with atomic replacement (path_writer.h),
// loading with quarantine (load.h, quarantine.h) and background and immediate saves (save.h).

#include "storage/persistence/json_text.h"
#include "storage/persistence/load.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/quarantine.h"
#include "storage/persistence/save.h"
