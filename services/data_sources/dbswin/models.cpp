/*
 * Declares the tables of the archive database as data: their columns, the references between them
 * and the named ways from one table to the other. The schema is built once and handed out by
 * reference. The source takes from it the lengths of the patient columns, against which it tests
 * texts before it sends them to Firebird, so a length changed here changes which searches reach
 * the database.
 */
#include "services/data_sources/dbswin/models.h"

namespace tavrinox::dbswin {

namespace {

using enum sql::ColumnType;
using enum sql::Constraint;
using sql::Cardinality;

} // namespace

// The one schema is shared by all callers. It is a local static, so the first call builds it,
// concurrent first calls wait for that one, and the reference stays valid until the program ends
// its statics. A caller may therefore hold references to tables and columns in it, as
// column_length() in the source does for the time of a lookup. Nothing may change it after it is
// built, which the const keeps.
const sql::Schema& dbswin_schema()
{
    // A column gives its name, type and constraint, and a text column also its greatest length in
    // characters. The lengths of patient.pnr (32), pvname (48) and pnname (64) decide whether a
    // text is compared with these columns at all: a text of 50 characters is searched in pnname
    // but not in pvname. References pair their columns by position, so in dcmimg "vorgnr" goes
    // with "vorgnr" and "imagekind" with "ityp". Navigations come in pairs, each naming the other
    // as its way back: "groups" of patient and "patient" of gruppe. Renaming one side means
    // changing both entries.
    static const sql::Schema
        schema{
            {
                {.name = "dcmimg",
                 .columns =
                     {
                         {"vorgnr", text, primary_key, 32},
                         {"imagekind", integer, primary_key},
                         {"sopinstanceuid", text, nullable, 64},
                         {"studyinstanceuid", text, nullable, 64},
                         {"seriesinstanceuid", text, nullable, 64},
                         {"instancenumber", integer, not_null},
                         {"systemid", text, nullable, 64},
                         {"sentat", date_time, nullable},
                         {"commitedat", date_time, nullable},
                         {"commitedfrom", text, nullable, 255},
                         {"systeminfo", text, nullable, 255},
                         {"sopclassuid", text, nullable, 64},
                         {"modality", text, nullable, 8},
                         {"seriesdate", date, nullable},
                         {"seriestime", time, nullable},
                         {"seriesdescription", text, nullable, 1024},
                         {"seriesnumber", integer, nullable},
                         {"performingphysician", text, nullable, 64},
                         {"scheduledprocedurestep", text, nullable, 128},
                         {"filesetid", text, nullable, 64},
                         {"filesetuid", text, nullable, 64},
                         {"commitmenttransactionuid", text, nullable, 64},
                         {"commited", integer, nullable},
                     },
                 .references =
                     {
                         {{"studyinstanceuid"}, "study", {"uid"}},
                         {{"vorgnr", "imagekind"}, "xrayvideo", {"vorgnr", "ityp"}},
                     },
                 .navigations =
                     {
                         {"study", "study", Cardinality::one, "dcmimgs"},
                         {"xrayvideo", "xrayvideo", Cardinality::one, "dcmimgs"},
                     }},
                {.name = "gruppe",
                 .columns =
                     {
                         {"gid", integer, primary_key},
                         {"pnr", text, nullable, 32},
                         {"gruppenname", text, nullable, 256},
                         {"lastchange", date_time, nullable},
                         {"info", text, nullable, 2048},
                         {"bilder", blob, nullable},
                         {"preview", blob, nullable},
                         {"previewinvalid", text, not_null, 1},
                         {"lastchangeby", text, nullable, 64},
                         {"createdat", date_time, nullable},
                         {"createdby", text, nullable, 64},
                         {"studyinstanceuid", text, nullable, 64},
                         {"sopinstanceuid", text, nullable, 64},
                         {"seriesinstanceuid", text, nullable, 64},
                         {"instancenumber", integer, nullable},
                         {"seriesnumber", integer, nullable},
                     },
                 .references =
                     {
                         {{"pnr"}, "patient", {"pnr"}},
                         {{"studyinstanceuid"}, "study", {"uid"}},
                     },
                 .navigations =
                     {
                         {"patient", "patient", Cardinality::one, "groups"},
                         {"study", "study", Cardinality::one, "groups"},
                         {"presentationstates", "presentationstate", Cardinality::many, "group"},
                     }},
                {.name = "pathistory",
                 .columns =
                     {
                         {"pnr", text, primary_key, 32},
                         {"logdate", date_time, primary_key},
                     },
                 .references =
                     {
                         {{"pnr"}, "patient", {"pnr"}},
                     },
                 .navigations =
                     {
                         {"patient", "patient", Cardinality::one, "pathistories"},
                     }},
                {.name = "patient",
                 .columns =
                     {
                         {"pnr", text, primary_key, 32},
                         {"lastchange", date_time, nullable},
                         {"serverstate", date_time, nullable},
                         {"pversion", text, nullable, 16},
                         {"knr", text, not_null, 64},
                         {"hidden", small_integer, nullable},
                         {"anrede", text, nullable, 48},
                         {"gdate", date, nullable},
                         {"info", blob, nullable},
                         {"laenderkenn", text, nullable, 3},
                         {"ort", text, nullable, 48},
                         {"patientstatus", integer, nullable},
                         {"patimage", blob, nullable},
                         {"plz", text, nullable, 10},
                         {"pvname", text, nullable, 48},
                         {"pnname", text, nullable, 64},
                         {"namenszusatz", text, nullable, 48},
                         {"schwanger", text, nullable, 1},
                         {"sexpat", text, nullable, 1},
                         {"mark", small_integer, nullable},
                         {"stammarzt", text, nullable, 32},
                         {"strasse", text, nullable, 48},
                         {"systemid", text, nullable, 32},
                         {"titel", text, nullable, 48},
                         {"telefon", text, nullable, 50},
                         {"versionx", text, nullable, 16},
                         {"verstat", text, nullable, 10},
                         {"wichtig", blob, nullable},
                         {"zusatz1", text, nullable, 32},
                         {"zusatz2", text, nullable, 32},
                         {"zusatz3", text, nullable, 32},
                         {"zusatz4", text, nullable, 32},
                         {"opendentaid", text, nullable, 36},
                         {"anlegedatum", date_time, nullable},
                         {"pnamedicom", text, nullable, 256},
                     },
                 .navigations =
                     {
                         {"groups", "gruppe", Cardinality::many, "patient"},
                         {"pathistories", "pathistory", Cardinality::many, "patient"},
                         {"studies", "study", Cardinality::many, "patient"},
                         {"xrayvideos", "xrayvideo", Cardinality::many, "patient"},
                     }},
                {.name = "presentationstate",
                 .columns =
                     {
                         {"uid", text, primary_key, 32},
                         {"gid", integer, nullable},
                         {"preview", blob, nullable},
                         {"data", blob, nullable},
                         {"vorgnr", text, nullable, 32},
                         {"ityp", small_integer, nullable},
                     },
                 .references =
                     {
                         {{"gid"}, "gruppe", {"gid"}},
                         {{"vorgnr", "ityp"}, "xrayvideo", {"vorgnr", "ityp"}},
                     },
                 .navigations =
                     {
                         {"group", "gruppe", Cardinality::one, "presentationstates"},
                         {"xrayvideo", "xrayvideo", Cardinality::one, "presentationstates"},
                     }},
                {.name = "study",
                 .columns =
                     {
                         {"uid", text, primary_key, 64},
                         {"pnr", text, nullable, 32},
                         {"studyid", text, nullable, 16},
                         {"studydescription", text, nullable, 64},
                         {"studydate", date, nullable},
                         {"studytime", time, nullable},
                         {"referringphysician", text, nullable, 256},
                         {"accessionnumber", text, nullable, 16},
                         {"refersopclassuid", text, nullable, 64},
                         {"refersopinstanceuid", text, nullable, 64},
                     },
                 .references =
                     {
                         {{"pnr"}, "patient", {"pnr"}},
                     },
                 .navigations =
                     {
                         {"patient", "patient", Cardinality::one, "studies"},
                         {"dcmimgs", "dcmimg", Cardinality::many, "study"},
                         {"groups", "gruppe", Cardinality::many, "study"},
                     }},
                {
                    .name = "versionstate",
                    .columns =
                        {
                            {"vid", integer, primary_key},
                            {"versnr", floating_point, nullable},
                            {"lastchange", date_time, nullable},
                        },
                },
                {.name = "xrayvideo",
                 .columns =
                     {
                         {"ityp", small_integer, primary_key},
                         {"vorgnr", text, primary_key, 32},
                         {"archnr", integer, nullable},
                         {"aufndatum", date, nullable},
                         {"aufnzeit", time, nullable},
                         {"ausfuehrender", text, nullable, 64},
                         {"befundcode", text, nullable, 2},
                         {"bemerk", blob, nullable},
                         {"bildstatus", integer, nullable},
                         {"imgsrcid", text, nullable, 240},
                         {"kleinbild", blob, nullable},
                         {"lastaccd", date, nullable},
                         {"lastacct", time, nullable},
                         {"lastchange", date_time, nullable},
                         {"serverstate", date_time, nullable},
                         {"objclass", integer, nullable},
                         {"opendentaid", text, nullable, 36},
                         {"orgfile", text, nullable, 36},
                         {"orgvorg", text, nullable, 32},
                         {"pnr", text, not_null, 32},
                         {"sekobjekte", blob, nullable},
                         {"subtyp", integer, nullable},
                         {"systemid", text, nullable, 32},
                         {"pversion", text, nullable, 16},
                         {"kvolt", floating_point, nullable},
                         {"milliamp", floating_point, nullable},
                         {"schwanger", integer, nullable},
                         {"roedauer", floating_point, nullable},
                         {"roeplatz", text, nullable, 48},
                         {"lastradiation", date_time, nullable},
                         {"hideimage", integer, nullable},
                         {"exportid", text, nullable, 12},
                         {"imginfo", blob, nullable},
                         {"bildbewertung", integer, nullable},
                         {"benutzerbildbewertung", text, nullable, 64},
                         {"zeitbildbewertung", date_time, nullable},
                         {"doseareaproduct", floating_point, nullable},
                     },
                 .references =
                     {
                         {{"pnr"}, "patient", {"pnr"}},
                     },
                 .navigations =
                     {
                         {"patient", "patient", Cardinality::one, "xrayvideos"},
                         {"dcmimgs", "dcmimg", Cardinality::many, "xrayvideo"},
                         {"presentationstates", "presentationstate", Cardinality::many, "xrayvideo"},
                     }},
            }};
    // Returned by reference, so no call copies the tables; a lookup such as that of a column's
    // length costs no more than the search by name.
    return schema;
}

} // namespace tavrinox::dbswin
