/*
 * Text tables of result codes made from X-macro lists.
 *
 * A library keeps its codes' texts in a list header of rows, each naming a code, stating its
 * value and giving its text. The list is expanded into an array of ErrorTextRow; the build then
 * checks it with ErrorText_RowsComplete and places each text at its own code with
 * ErrorText_ByCode, so a row that slips out of order, repeats a code, leaves a gap or states a
 * value its name does not have stops the build instead of shifting the texts after it.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct ErrorTextRow {
   int64_t code;   /* the value the row states */
   int64_t named;  /* the value of the code's name */
   const char *text;
};

/* True when every row's name has the row's value and the rows hold each code from `first` on
 * exactly once. */
template <size_t N>
constexpr bool ErrorText_RowsComplete(const ErrorTextRow (&rows)[N], int64_t first)
{
   std::array<bool, N> seen{};
   for (const ErrorTextRow &row : rows) {
      if (row.named != row.code || row.code < first ||
          row.code - first >= static_cast<int64_t>(N) || seen[row.code - first]) {
         return false;
      }
      seen[row.code - first] = true;
   }
   return true;
}

/* The texts indexed by code - first, whatever the order of the rows (complete rows only). */
template <size_t N>
constexpr std::array<const char *, N> ErrorText_ByCode(const ErrorTextRow (&rows)[N],
                                                       int64_t first)
{
   std::array<const char *, N> texts{};
   for (const ErrorTextRow &row : rows) {
      texts[row.code - first] = row.text;
   }
   return texts;
}
