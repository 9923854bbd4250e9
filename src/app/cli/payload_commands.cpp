// Payload commands: filetype (classification of a document) and summarise
// (the result lines of a PIT or HL7 file as a tracking record holds them).
#include <iostream>
#include <stdexcept>

#include "app/cli/cli.h"
#include "common/common.h"
#include "payload/filetype.h"
#include "payload/tracking.h"

namespace velora::cli {
namespace {

// The single FILE argument, which must be a readable file.
std::string FileArgument(const std::string& command, const Args& args, int& exitCode) {
  // exitCode carries the result, and on any failure the returned name is empty. Callers must
  // therefore test exitCode, not the string. The checks run in order: parse error, argument count,
  // then existence.
  exitCode = kExitOk;
  if (!args.error().empty()) {
    exitCode = UsageError(command, args.error());
  } else if (args.positional().size() != 1) {
    exitCode = UsageError(command, "expected one FILE");
  } else if (!FileExists(args.positional()[0])) {
    exitCode = Failure(command, "cannot read " + args.positional()[0]);
  }
  return exitCode == kExitOk ? args.positional()[0] : std::string();
}

// Empty text is shown as a dash, so every printed field has a value.
std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

int FileTypeCommand(const std::vector<std::string>& argv) {
  Args args(argv, {});
  int exitCode;
  std::string file = FileArgument("filetype", args, exitCode);
  if (exitCode != kExitOk) return exitCode;

  int type = FileType(file);
  std::cout << "type: " << type << "\n";
  // When content and extension disagree, only the type number and this note are printed, and the
  // exit is still 0.
  if (type == vlftUnresolved) {
    std::cout << "name: - (content and extension disagree)\n";
    return kExitOk;
  }
  std::cout << "name: " << OrDash(FTypeNameShort(type)) << "\n"
            << "extension: " << OrDash(FTypeEXTN(type)) << "\n";
  // Only HL7 files are read in full, to find the version key. A read failure here exits 1 after
  // the type, name and extension lines have already been printed.
  if (type == vlftHL7) {
    try {
      std::cout << "hl7: " << OrDash(HL7Version(ReadFileBytes(file))) << "\n";
    } catch (const std::exception& e) {
      return Failure("filetype", e.what());
    }
  }
  return kExitOk;
}

int SummariseCommand(const std::vector<std::string>& argv) {
  Args args(argv, {});
  int exitCode;
  std::string file = FileArgument("summarise", args, exitCode);
  if (exitCode != kExitOk) return exitCode;

  int type = FileType(file);
  // Any other type is refused, and the message names its type number and short name (or a dash).
  if (type != vlftPIT && type != vlftHL7) {
    return Failure("summarise", "not a PIT or HL7 file (type " + std::to_string(type) + " " +
                                    OrDash(FTypeNameShort(type)) + ")");
  }
  // The columns of a document queued for sending.
  TTrackingColumns columns = TrackingColumnsFor(vltQueued, "");
  try {
    // --id and --recipient default to empty. The receive time, delivery time and read status come
    // from the queued columns, and each line of the returned record is printed.
    std::string record = TrackLog(file, args.get("id", ""), columns.serverReceiveTime,
                                  columns.deliveryTime, args.get("recipient", ""),
                                  columns.readStatus);
    for (const std::string& line : SplitLines(record)) std::cout << line << "\n";
  } catch (const std::exception& e) {
    return Failure("summarise", e.what());
  }
  return kExitOk;
}

CommandRegistration fileType(
    {"filetype", "type number, short name and extension of a document (HL7 summary key)",
     "usage: velora filetype FILE\n\n"
     "Classifies FILE by its first bytes and its name extension and prints the type\n"
     "number (-1 when content and extension disagree), the short name, the canonical\n"
     "extension and, for HL7 files, the HL7 summary key used to choose the service\n"
     "category. Exit 0 classified, 1 unreadable file, 2 usage error.\n",
     FileTypeCommand});

CommandRegistration summarise(
    {"summarise", "the result lines of a PIT or HL7 file as a tracking record holds them",
     "usage: velora summarise FILE [--id MESSAGEID] [--recipient RECIPIENT]\n\n"
     "Prints the tracking record of FILE as it would be written when the file is\n"
     "queued for sending: the header line and one line per result (sender, file\n"
     "name, times, type, lab number, request date, addressee, requesting doctor,\n"
     "patient, address, date of birth, reference, test, collection and report\n"
     "times, run number, recipient, read status, message id). HL7 fields are found\n"
     "through the field-mapping table HL7HB262Convert.txt of the start folder\n"
     "(created from the built-in table when missing).\n"
     "Exit 0 done, 1 unreadable or not a PIT or HL7 file, 2 usage error.\n",
     SummariseCommand});

}  // namespace
}  // namespace velora::cli
