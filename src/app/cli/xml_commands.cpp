// XML commands: dformat (a template text converted to XML).
#include <iostream>
#include <stdexcept>

#include "app/cli/cli.h"
#include "common/common.h"
#include "xml/dformat.h"

namespace velora::cli {
namespace {

int DFormatCommand(const std::vector<std::string>& argv) {
  // Both options are switches, read with has.
  Args args(argv, {"consolidate-only", "remove-empty"});
  if (!args.error().empty()) return UsageError("dformat", args.error());
  if (args.positional().size() != 1) return UsageError("dformat", "expected one FILE");
  const std::string& file = args.positional()[0];
  // Checked before the try, so a missing file gives "cannot read" rather than a read error.
  if (!FileExists(file)) return Failure("dformat", "cannot read " + file);
  try {
    // Template files are text in the system code page.
    std::string text;
    // Each line gets CRLF, the last included: lines "a" and "b" become "a\r\nb\r\n".
    for (const std::string& line : ReadAnsiLines(file)) text += line + "\r\n";
    // Runs before conversion, so dformatToXML sees the pruned text.
    if (args.has("remove-empty")) text = dformatRemoveEmptyNodes(text);
    std::string out = dformatToXML(text, args.has("consolidate-only"));
    std::cout << out;
    // Adds a final newline only to non-empty output lacking one; an empty result prints nothing.
    if (!out.empty() && out.back() != '\n') std::cout << "\n";
  } catch (const std::exception& e) {
    return Failure("dformat", e.what());
  }
  return kExitOk;
}

CommandRegistration dformat(
    {"dformat", "a dFormat template text converted to XML",
     "usage: velora dformat FILE [--consolidate-only] [--remove-empty]\n\n"
     "Converts the dFormat template text in FILE to XML and prints it.\n"
     "  --remove-empty      first remove the elements left without data (unfilled\n"
     "                      tags), as message construction does\n"
     "  --consolidate-only  print the dFormat text after comment removal and\n"
     "                      namespace consolidation instead of XML\n"
     "A conversion error is printed with its line number; exit 1. An empty result\n"
     "(a move that leaves the document) prints nothing. Exit 2 on usage errors.\n",
     DFormatCommand});

}  // namespace
}  // namespace velora::cli
