// Result summaries of pathology files: a PIT or HL7 v2 result file reduced to
// one line per result with twelve "|"-separated fields (LabId, RequestDate,
// AddresseeDoc, RequestingDoc, Patient, PatientAddress, PatientDOB, DocsPTRef,
// Test, CollectTime, ReportTime, RunNumber), as the tracking records hold them.
//
// HL7 fields are found through the field-mapping table: name=value lines
// "1".."29", each value a description followed by "|"-terminated field
// references ("PID5.1", "OBR20.LN=", "MSH5.2.AUSHIC.2"). The table is program
// state shared by all threads (guarded internally); it is loaded on first use
// from the start folder and may be replaced by a sending application's own
// table (see tracking.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace velora {

// File names of the mapping table in the start folder.
inline constexpr const char* kHL7ConvertFile = "HL7HB262Convert.txt";
inline constexpr const char* kHL7OldConvertFile = "HL7Convert.txt";

// Replaces the lines of a PIT file by its sorted result lines; returns the
// sending institution, CR LF and the generation time. Never throws.
std::string getPITinfo(std::vector<std::string>& PitFile);

// The same for an HL7 v2 file (segments one per line). Loads the mapping
// table when needed. Never throws.
std::string getHL7info(std::vector<std::string>& Hl7FIle);

// Loads the mapping table once per run: the start folder's
// "HL7HB262Convert.txt", else its "HL7Convert.txt" (marking the table
// old-style), else the built-in table, which is then saved as
// "HL7HB262Convert.txt" in the start folder (a failure to save is ignored).
void InitHL7ConvertFile();
// Makes sure the table exists, then loads the named file into it; a file that
// cannot be read leaves the table as it was. Returns whether it was loaded.
bool InitHL7ConvertFile(const std::string& Filename);
// Saves the current table under the file name; false when it cannot.
bool SaveHL7ConvertFile(const std::string& Filename);
// Copy of the current table (loading it first when needed).
std::vector<std::string> HL7ConvertTable();
// True when the current table came from the old-style file: MSH fields then
// count from the field after the separator like every other segment.
bool HL7ConvertOldStyle();
// The built-in table.
const std::vector<std::string>& BuiltInHL7ConvertTable();
// Forgets the loaded table, so that the next use loads it again from the
// (possibly changed) start folder.
void ResetHL7ConvertFile();

// Values that one table entry (ids: description and field references) names
// in one segment line; references to other segments add a "|". Uses the
// old-style flag of the current table.
std::string getHL7Values(std::string_view HL7_Segment, std::string_view ids);
std::string getHL7Values(std::string_view HL7_Segment, std::string_view ids, bool oldStyle);

// An HL7 date (yyyymmdd[hhmm...]); characters that are not numbers give the
// zero date (1899-12-30), and so does an impossible date (month 13, day 32),
// so that a malformed lab file never stops tracking. Hours above 23 and
// minutes above 59 count as 0; seconds and finer are ignored.
TDateTime convertHL7date(std::string_view thedate);
// False for an impossible date (result left unchanged); the zero date for
// texts that are not numbers, as above.
bool TryConvertHL7date(std::string_view thedate, TDateTime& result);

}  // namespace velora
