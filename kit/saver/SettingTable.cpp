/*
 * Finds a setting's row by its key and writes the lists of accepted keys for messages, both by
 * walking the rows in table order.
 */
#include "kit/saver/SettingTable.h"

#include <algorithm>

namespace kit::saver {

const SettingInfo* SettingList::info(std::string_view key) const
{
    const auto found = std::find_if(rows.begin(), rows.end(),
                                    [key](const SettingInfo& row) { return row.key == key; });
    // The pointer goes into rows, so adding a row later can leave it dangling.
    return found == rows.end() ? nullptr : &*found;
}

std::string SettingList::accepted(const std::vector<std::string_view>& groups,
                                  std::string_view last) const
{
    std::vector<std::string> items;
    for (const SettingInfo& row : rows) {
        if (std::find(groups.begin(), groups.end(), row.group) == groups.end()) {
            continue;
        }
        // A joined row extends the item before it, so the two count as one when last is placed;
        // with no item yet, it starts one.
        if (!row.joinedBy.empty() && !items.empty()) {
            items.back() += " " + row.joinedBy + " " + row.form();
        } else {
            items.push_back(row.form());
        }
    }
    std::string text;
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (index > 0) {
            text += index + 1 == items.size() ? std::string(last) : std::string(", ");
        }
        text += items[index];
    }
    return text;
}

} // namespace kit::saver
