// Stops what a job throws at the level that can still go on without it: each kind of failure
// goes to its own handler, and nothing passes further up.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "utilities/Util.h"

namespace KVO_Core {

namespace detail {
struct NothingReportedYet {};
}  // namespace detail

// Runs `job`; true when it ran through. A filesystem_error goes to `on_filesystem_error`, any
// other exception to `on_error` with its text, anything else to `on_unknown`. `Reported` is an
// exception that was told where it arose; it is only stopped here.
template <typename Reported = detail::NothingReportedYet, typename Job, typename OnFilesystemError,
          typename OnError, typename OnUnknown>
bool guard_failures(Job const& job, OnFilesystemError const& on_filesystem_error,
                    OnError const& on_error, OnUnknown const& on_unknown) {
  try {
    job();
    return true;
  } catch (Reported const&) {
  } catch (std::filesystem::filesystem_error const& e) {
    on_filesystem_error(e);
  } catch (std::exception const& e) {
    on_error(Utilities::util::string_to_wstring(e.what()));
  } catch (...) {
    on_unknown();
  }
  return false;
}

}  // namespace KVO_Core
