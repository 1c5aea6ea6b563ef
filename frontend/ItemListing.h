// The reading verbs of `item` (list, show), and the texts of an item that the editing verbs print
// the same way.
#pragma once

#include <memory>
#include <string>

#include "core/config/SyncItem.h"
#include "frontend/Command.h"
#include "frontend/ItemKeys.h"

namespace frontend::item_listing {

std::string utf8(std::wstring const& text);
// A side's path as the item holds it; empty when the item has no such side.
std::string side_text(std::unique_ptr<KVO_Core::SyncPath> const& side);
// Each key of the entry on its own indented KEY=VALUE line.
void print_entry(item_keys::Tree const& entry);

int list(Arguments& args);
int show(Arguments& args);

}  // namespace frontend::item_listing
