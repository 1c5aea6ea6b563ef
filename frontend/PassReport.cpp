#include "frontend/PassReport.h"

#include <cstdio>

#include "frontend/Command.h"
#include "frontend/JsonOut.h"
#include "utilities/Util.h"

namespace frontend {

bool print_pass_notes(PassOutcome const& outcome) {
  bool clean = !outcome.interrupted;
  for (Utilities::LogMessage const& note : outcome.notes) {
    if (note.level < Utilities::LogLevel::Warning) continue;
    bool const error = note.level >= Utilities::LogLevel::Error;
    std::fprintf(stderr, "%s\n",
                 text(error ? "fe_note_error" : "fe_note_warning", {note.text}).c_str());
    if (error) clean = false;
  }
  for (KVO_Core::UnreachableItem const& item : outcome.unreachable) {
    std::fprintf(
        stderr, "%s\n",
        text("fe_note_unreachable", {Utilities::util::wstring_to_string(item.text)}).c_str());
    clean = false;
  }
  if (outcome.interrupted) std::fprintf(stderr, "%s\n", text("fe_pass_interrupted").c_str());
  return clean;
}

std::string pass_notes_json(PassOutcome const& outcome) {
  std::string json = "\"notes\": [";
  char const* comma = "";
  for (Utilities::LogMessage const& note : outcome.notes) {
    if (note.level < Utilities::LogLevel::Warning) continue;
    bool const error = note.level >= Utilities::LogLevel::Error;
    json += std::string(comma) + "{\"level\": \"" + (error ? "error" : "warning") +
            "\", \"text\": " + json_quoted(note.text) + "}";
    comma = ", ";
  }
  json += "], \"unreachable\": [";
  comma = "";
  for (KVO_Core::UnreachableItem const& item : outcome.unreachable) {
    json += comma + json_quoted(Utilities::util::wstring_to_string(item.text));
    comma = ", ";
  }
  return json + "]";
}

}  // namespace frontend
