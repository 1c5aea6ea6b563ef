/*
 * One process-wide ReportedOnce set holds the refusal keys, so a key reports once until
 * clear_refused erases it.
 */
#include "core/sync/common/RefusalMarks.h"

#include "core/sync/common/ReportedOnce.h"

namespace KVO_Core {

namespace {

ReportedOnce refused_items;

}  // namespace

bool mark_refused(std::wstring const& key) { return refused_items.insert(key); }

void clear_refused(std::wstring const& key) { refused_items.erase(key); }

}  // namespace KVO_Core
