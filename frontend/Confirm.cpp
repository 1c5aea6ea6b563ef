/*
 * Asks a translated question on stderr and reads one answer line from standard input.
 */
#include "frontend/Confirm.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "frontend/Command.h"
#include "utilities/Util.h"

namespace frontend {

bool asked_yes(char const* question_id) {
  std::fprintf(stderr, "%s ", text(question_id).c_str());
  std::fflush(stderr);
  std::string answer;
  // A closed or ended input counts as no.
  if (!std::getline(std::cin, answer)) return false;
  answer = Utilities::util::lowercase(Utilities::util::trimmed(answer));
  // The answer is trimmed and lowercased, then taken as y, yes or the translated yes word.
  return answer == "y" || answer == "yes" || answer == text("fe_yes_word");
}

}  // namespace frontend
