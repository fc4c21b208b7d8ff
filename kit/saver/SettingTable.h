#pragma once

#include "kit/net/Settings.h"

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit::saver {

// What a user is told of one setting: the key, what its value is (FILE, NAME, SIZE, 0, ...,
// as the messages and pages write it after "key="), its default (empty: none) and what it
// means, in one short line. The group puts it in a part of the messages' lists ("tls" for
// keys taken on TLS only, ...); empty for the saver's keys on every form. joinedBy, when set,
// writes the key after the one before it with that word instead of the list's comma ("user=NAME
// with password_file=FILE"), for keys that are given together.
struct SettingInfo {
    SettingInfo(std::string key, std::string kind, std::string defaultValue, std::string meaning,
                std::string group = {}, std::string joinedBy = {})
        : key(std::move(key)), kind(std::move(kind)), defaultValue(std::move(defaultValue)),
          meaning(std::move(meaning)), group(std::move(group)), joinedBy(std::move(joinedBy))
    {
    }

    std::string key;
    std::string kind;
    std::string defaultValue;
    std::string meaning;
    std::string group;
    std::string joinedBy;

    // "key=kind", as the lists write a setting.
    [[nodiscard]] std::string form() const { return key + "=" + kind; }
};

// The rows' texts, without how they are applied: what the docs' check and a list of accepted
// keys read.
class SettingList {
public:
    [[nodiscard]] const std::vector<SettingInfo>& infos() const { return rows; }
    // The row for key, or nullptr.
    [[nodiscard]] const SettingInfo* info(std::string_view key) const;
    // The forms of the rows in groups (in the table's order), joined by ", " with last before
    // the final one: "ca=FILE, name=NAME and key=FILE" with " and ".
    [[nodiscard]] std::string accepted(const std::vector<std::string_view>& groups,
                                       std::string_view last = " and ") const;

protected:
    void addInfo(SettingInfo info) { rows.push_back(std::move(info)); }

private:
    std::vector<SettingInfo> rows;
};

// A saver's settings, in the manner of libpq's PQconninfoOptions: one row per key drives the
// parsing, the lists of keys an error names and the docs' check, so that the three cannot
// part. Target is what the rows set: the saver's settings struct, or a view of it that also
// carries what a setting's check needs (the destination's form, ...).
template <typename Target>
class SettingTable : public SettingList {
public:
    using Apply = std::function<void(Target&, const std::string& value)>;

    struct Row {
        SettingInfo info;
        Apply apply;
    };

    SettingTable() = default;
    SettingTable(std::initializer_list<Row> rows)
    {
        for (const Row& row : rows) {
            append(row);
        }
    }

    // Appends another table's rows, which set the part of Target that part names (a member,
    // or a function of Target that gives it): the spool's rows in each spooling saver's table.
    template <typename Part, typename Projection>
    SettingTable& include(const SettingTable<Part>& other, Projection part)
    {
        for (const typename SettingTable<Part>::Row& row : other.tableRows()) {
            append({row.info, [apply = row.apply, part](Target& target, const std::string& value) {
                        apply(std::invoke(part, target), value);
                    }});
        }
        return *this;
    }

    // The same, on a table being made: Table{rows...}.including(spoolSettingTable(), &T::spool).
    template <typename Part, typename Projection>
    [[nodiscard]] SettingTable including(const SettingTable<Part>& other, Projection part) &&
    {
        include(other, part);
        return std::move(*this);
    }

    // The row for key, or nullptr: for a saver that takes other keys too (libpq's, a field's).
    [[nodiscard]] const Row* find(std::string_view key) const
    {
        for (const Row& row : appliers) {
            if (row.info.key == key) {
                return &row;
            }
        }
        return nullptr;
    }

    // Sets what setting names; throws std::runtime_error ("unknown setting "KEY"") for a key
    // with no row, and whatever the row's check throws for its value.
    void apply(Target& target, const kit::net::Setting& setting) const
    {
        const Row* row = find(setting.key);
        if (row == nullptr) {
            throw std::runtime_error("unknown setting \"" + setting.key + "\"");
        }
        row->apply(target, setting.value);
    }

    [[nodiscard]] const std::vector<Row>& tableRows() const { return appliers; }

    // A key given twice is the table's own fault: the second row could never be reached.
    void append(const Row& row)
    {
        if (find(row.info.key) != nullptr) {
            throw std::logic_error("the setting table has two rows for " + row.info.key);
        }
        addInfo(row.info);
        appliers.push_back(row);
    }

private:
    std::vector<Row> appliers;
};

} // namespace kit::saver
