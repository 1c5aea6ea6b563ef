// The guard of one per-entry job: whatever it throws becomes one Error line and one report line.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace KVO_Core {

// Runs the job and turns every exception into one Error line and one report line (none for a
// listing that failed, reported where it failed); true when the job ran through.
bool guarded_entry(std::wstring const& source, std::wstring const& target,
                   std::function<void()> const& job);
// Logs and reports a file-system exception.
void report_failure(std::wstring const& path, std::filesystem::filesystem_error const& e);

}  // namespace KVO_Core
