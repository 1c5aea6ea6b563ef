// What a file job does once a pair's action is carried out, in place or by the copy pipeline on
// the walk's thread: the lines and counts of a copy, the pair's record in the state and in the
// records of sent files, and the report of what the pair's job threw.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/sync/decide/PlannedAction.h"
#include "core/sync/pass/PassContext.h"
#include "core/sync/transfer/FileTransfer.h"
#include "core/sync/transfer/HandedCopy.h"

namespace KVO_Core {

// Runs the pair's job and turns what it throws into one Error line and one report line, naming
// the pair's paths.
void guarded_pair(std::wstring const& source_text, std::wstring const& target_text,
                  std::function<void()> const& job);

// What follows a copy that took: its line and counts, and a move's deletion of its source.
bool tell_copied(PassContext& pass, std::wstring const& from, std::wstring const& to,
                 std::uint64_t bytes, bool to_source, bool moves);

// The pair's records after the action: a move or a deletion forgets it, anything else records it
// as both sides are now.
void update_state(PassContext& pass, FileTransfer& transfer, PlannedAction action,
                  std::wstring const& key, std::wstring const& source, std::wstring const& target);
// Records the pair as both sides are now; nothing when a side is missing.
void record_pair(PassContext& pass, FileTransfer& transfer, std::wstring const& pair_key,
                 std::wstring const& source, std::wstring const& target);

// Places a copy the pipeline staged, tells of it and records the pair.
void publish_copy(PassContext& pass, HandedCopy& copy);

}  // namespace KVO_Core
