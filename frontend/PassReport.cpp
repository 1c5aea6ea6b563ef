/*
 * Turns a pass outcome into what a person or a script reads. pass_failed judges the outcome,
 * print_pass_notes writes warnings, errors, unreachable sides and an interruption to stderr, and
 * pass_notes_json gives the notes as two JSON members. Notes below Warning level appear in neither
 * output, and only Error-level notes count towards failure.
 */
#include "frontend/PassReport.h"

#include <algorithm>
#include <cstdio>

#include "frontend/Command.h"
#include "frontend/JsonOut.h"
#include "utilities/Util.h"

namespace frontend {

bool pass_failed(PassOutcome const& outcome) {
  // Any one of these fails the pass: an interruption, one unreachable side, or one note at Error
  // level or above.
  return outcome.interrupted || !outcome.unreachable.empty() ||
         std::any_of(outcome.notes.begin(), outcome.notes.end(),
                     [](auto const& note) { return note.level >= Utilities::LogLevel::Error; });
}

bool print_pass_notes(PassOutcome const& outcome) {
  // Below what standard output said already, also where both streams go to one place.
  std::fflush(stdout);
  for (Utilities::LogMessage const& note : outcome.notes) {
    // Levels are ordered, so anything below Warning, such as information, is skipped.
    if (note.level < Utilities::LogLevel::Warning) continue;
    bool const error = note.level >= Utilities::LogLevel::Error;
    std::fprintf(stderr, "%s\n",
                 text(error ? "fe_note_error" : "fe_note_warning", {note.text}).c_str());
  }
  for (KVO_Core::UnreachableItem const& item : outcome.unreachable)
    std::fprintf(
        stderr, "%s\n",
        text("fe_note_unreachable", {Utilities::util::wstring_to_string(item.text)}).c_str());
  // The interruption is printed last, below the notes.
  if (outcome.interrupted) std::fprintf(stderr, "%s\n", text("fe_pass_interrupted").c_str());
  return !pass_failed(outcome);
}

std::string pass_notes_json(PassOutcome const& outcome) {
  std::string json = "\"notes\": [";
  // comma starts out empty so the first element gets no separator; two warnings give "[{...},
  // {...}]".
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
    // Unreachable texts are wide and are converted to UTF-8 before quoting.
    json += comma + json_quoted(Utilities::util::wstring_to_string(item.text));
    comma = ", ";
  }
  return json + "]";
}

}  // namespace frontend
