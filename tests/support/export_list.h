// SPDX-License-Identifier: BSD-3-Clause
// The library's exports as src/interface/exports.txt lists them (the build
// makes exports.inc from it), for the tables of tests and fuzz targets that
// must have a row for every export: a new export fails them until it has one.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace exports {

inline constexpr std::string_view NAMES[] = {
#define RW_EXPORT(name, ordinal, bytes) #name,
#include "exports.inc"
#undef RW_EXPORT
};

// The first listed export that is neither a row of the table nor exempt;
// empty when the table covers them all.
template <typename Rows>
constexpr std::string_view firstWithoutRow(const Rows &rows, std::initializer_list<std::string_view> exempt = {})
{
    for (const std::string_view name : NAMES) {
        const bool inRows = std::find(std::begin(rows), std::end(rows), name) != std::end(rows);
        const bool isExempt = std::find(exempt.begin(), exempt.end(), name) != exempt.end();
        if (!inRows && !isExempt) {
            return name;
        }
    }
    return {};
}

}  // namespace exports
