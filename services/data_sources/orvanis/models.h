// The tables of the archive database, which the archive itself creates and fills. We only read them.
#pragma once

#include "platform/sql/schema.h"

namespace tavrinox::orvanis {

// All 23 tables with their columns, references and navigations, in the archive's order. Constant.
const sql::Schema& archive_schema();

} // namespace tavrinox::orvanis
