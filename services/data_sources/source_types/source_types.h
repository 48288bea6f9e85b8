#pragma once

#include "services/data_sources/source/source_type.h"

namespace tavrinox {

// Every kind of archive that the program can read.
SourceTypes all_source_types();

} // namespace tavrinox
