// Eight tables of the DBSWIN archive database, as the archive's program creates them. The source reads the
// archive with SQL of its own; every table and column that it names is declared here.
#pragma once

#include "platform/sql/schema.h"

namespace tavrinox::dbswin {

// dcmimg, gruppe, pathistory, patient, presentationstate, study, versionstate and xrayvideo.
const sql::Schema& dbswin_schema();

} // namespace tavrinox::dbswin
